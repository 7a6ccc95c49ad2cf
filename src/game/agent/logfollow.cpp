/*
 * Streams a server's latest.log to the panel as newline-terminated JSON LogEvent lines. A follower
 * loops: it reopens the logs folder when needed, sends what is new, then waits on the peer socket,
 * inotify and a one-second timer. It tracks the open file's inode and device, the read offset and
 * an unfinished trailing line. These let it detect rotation and truncation and send only whole
 * lines. followAction checks the server id and wraps followLog as a stream body run on the
 * connection's descriptor.
 */
#include "game/agent/logfollow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "agent/records.h"
#include "core/fd.h"
#include "core/json.h"
#include "game/agent/records.h"
#include "game/agent/running.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

constexpr const char* kLogName = "latest.log";
// Sent as the first reset's text in test mode when no log exists yet.
constexpr const char* kSample =
    "[12:00:01] [Server thread/INFO]: Starting minecraft server version 1.21.10\n"
    "[12:00:09] [Server thread/INFO]: Done (8.120s)! For help, type \"help\"";

// The folder's own deletion or move is among these events; Wait drops the folder on it. IN_ONLYDIR
// makes the watch fail if the name is not a directory.
constexpr uint32_t kDirEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Writes the whole line or gives up after kFollowSendMs without progress.
bool sendLine(int out, const std::string& line) {
  std::string_view s = line;
  while (!s.empty()) {
    // A non-blocking send keeps a stalled panel from blocking the follower. MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(out, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{out, POLLOUT, 0};
      // Waits up to kFollowSendMs for room in the socket. A timeout or poll error ends the stream.
      if (::poll(&p, 1, kFollowSendMs) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// One event per line; the panel splits the stream at the line feed added here.
bool sendEvent(int out, bool reset, std::string text) {
  LogEvent e;
  e.Reset = reset;
  e.Text = std::move(text);
  std::string line = json::Marshal(e);
  line.push_back('\n');
  return sendLine(out, line);
}

// Complete lines of chunk (up to its last line feed) with carriage returns
// before line feeds dropped, without the final line feed.
std::string wholeLines(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  for (size_t i = 0; i < chunk.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped. For example, "a\r\nb\n"
    // becomes "a\nb", while a lone "\r" stays.
    if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
    out.push_back(chunk[i]);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Retries on EINTR and stops early at end of file. An error after some bytes returns the count
// read; -1 comes only when nothing was read.
ssize_t preadAll(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

class follower {
 public:
  follower(std::string base, int out, bool test) : base_(std::move(base)), out_(out), test_(test) {}

  void Run() {
    // If inotify cannot be set up, ino_ stays empty and only the periodic look finds changes.
    ino_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    for (;;) {
      // Retried each round while missing, so a logs folder made later is found within about
      // kFollowCheckMs.
      if (!dir_) openDir();
      if (!Pump()) return;
      // first_ is still set only if Pump opened no log. The empty (or sample) reset still tells
      // the console it is live.
      if (first_) {
        // No log yet: the console learns that it is live all the same.
        if (!sendEvent(out_, true, test_ ? kSample : "")) return;
        first_ = false;
      }
      if (!Wait()) return;
    }
  }

 private:
  void openDir() {
    Fd base(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) return;
    // The folder is opened relative to the opened base with O_NOFOLLOW, so a symlink named logs is
    // refused.
    dir_.reset(::openat(base.fd, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_ || !ino_) return;
    // The watch is put on the opened folder itself, named by its descriptor.
    std::string self = "/proc/self/fd/" + std::to_string(dir_.fd);
    wd_ = ::inotify_add_watch(ino_.fd, self.c_str(), kDirEvents);
  }

  void dropDir() {
    if (wd_ >= 0 && ino_) ::inotify_rm_watch(ino_.fd, wd_);
    wd_ = -1;
    dir_.reset();
  }

  // Opens latest.log if it is a regular file with a single name.
  Fd openLog(struct stat* st) {
    // O_NONBLOCK keeps open from hanging on a FIFO planted under the name; fstat then refuses
    // anything not regular.
    Fd f(::openat(dir_.fd, kLogName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f) return f;
    // A link count other than 1 refuses a hard link to some other file.
    if (::fstat(f.fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1) return Fd();
    return f;
  }

  // Sends what is new; false once the panel is gone.
  bool Pump() {
    if (!dir_) return true;
    struct stat named{};
    // The name is checked without following links and compared with the open file's identity.
    bool exists = ::fstatat(dir_.fd, kLogName, &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (file_ && (!exists || named.st_ino != ino_num_ || named.st_dev != dev_)) {
      // Rotated: the rest of the old file first, then the new one.
      if (!readNew()) return false;
      // The old file's unfinished last line is sent as it is, so it cannot join the new file's
      // first line.
      if (!partial_.empty() && !sendEvent(out_, false, wholeLines(partial_))) return false;
      partial_.clear();
      file_.reset();
    }
    if (!file_ && exists) {
      struct stat st{};
      Fd f = openLog(&st);
      // A refused or unopenable file sends nothing; it is tried again next round.
      if (!f) return true;
      file_ = std::move(f);
      ino_num_ = st.st_ino;
      dev_ = st.st_dev;
      pos_ = 0;
      partial_.clear();
      if (first_) {
        first_ = false;
        // Only the very first file starts with the tail. A file opened after rotation is read from
        // offset 0.
        return sendTail(st.st_size);
      }
    }
    return file_ ? readNew() : true;
  }

  // A reset with the last whole lines before size; reading goes on after them.
  bool sendTail(off_t size) {
    // For example, a 600000-byte log gives start 75712. Only the last 524288 bytes are read, cut
    // after the last line feed.
    off_t start = size > static_cast<off_t>(kFollowTailBytes) ? size - static_cast<off_t>(kFollowTailBytes) : 0;
    std::string buf(static_cast<size_t>(size - start), '\0');
    ssize_t got = preadAll(file_.fd, buf.data(), buf.size(), start);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    size_t cut = buf.rfind('\n');
    cut = cut == std::string::npos ? 0 : cut + 1;
    // Reading resumes just after the last whole line, so the unfinished line is sent by readNew
    // once it is complete.
    pos_ = start + static_cast<off_t>(cut);
    partial_.clear();
    std::string text = lastLogLines(std::string_view(buf).substr(0, cut), kFollowTailLines);
    return sendEvent(out_, true, std::move(text));
  }

  bool readNew() {
    struct stat st{};
    // A failed fstat counts as nothing new.
    if (::fstat(file_.fd, &st) != 0) return true;
    // For example, pos_ 5000 and a file now 12 bytes long: reading restarts at 0.
    if (st.st_size < pos_) {  // truncated: what is there now is new
      pos_ = 0;
      partial_.clear();
    }
    // More than 1 MiB unread is skipped: the panel gets a fresh reset with the tail instead.
    if (static_cast<size_t>(st.st_size - pos_) > kFollowBacklog) return sendTail(st.st_size);
    std::string buf;
    for (;;) {
      buf.resize(kFollowRound);
      ssize_t got = preadAll(file_.fd, buf.data(), buf.size(), pos_);
      if (got <= 0) return true;
      pos_ += got;
      partial_.append(buf.data(), static_cast<size_t>(got));
      size_t nl = partial_.rfind('\n');
      // Whole lines go out as one event. The text after the last line feed waits in partial_.
      if (nl != std::string::npos) {
        std::string text = wholeLines(std::string_view(partial_).substr(0, nl + 1));
        partial_.erase(0, nl + 1);
        if (!sendEvent(out_, false, std::move(text))) return false;
      }
      // A line still unfinished beyond 64 KiB is sent as it stands.
      if (partial_.size() > kFollowPartial) {
        if (!sendEvent(out_, false, wholeLines(partial_))) return false;
        partial_.clear();
      }
      // A short read means the end of the file was reached.
      if (static_cast<size_t>(got) < kFollowRound) return true;
    }
  }

  // Waits for a change in the folder, the peer or the next regular look;
  // false when the peer closed.
  bool Wait() {
    // poll ignores a descriptor of -1, so without inotify this waits only on the peer and the
    // timer.
    pollfd p[2] = {{out_, POLLIN, 0}, {ino_ ? ino_.fd : -1, POLLIN, 0}};
    int n = ::poll(p, 2, kFollowCheckMs);
    if (n < 0) return errno == EINTR;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char c[256];
      // Anything the panel sends is read and discarded. End of stream or a hard error ends the
      // follow.
      ssize_t r = ::recv(out_, c, sizeof c, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
    }
    if (p[1].revents & POLLIN) {
      alignas(inotify_event) char ev[8192];
      for (;;) {
        // The descriptor is non-blocking, so this drains every queued event and stops once none is
        // left.
        ssize_t r = ::read(ino_.fd, ev, sizeof ev);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r;) {
          auto* e = reinterpret_cast<inotify_event*>(ev + i);
          // IN_IGNORED also arrives when the kernel drops the watch because the folder went away.
          if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
            // the folder went: read what is left, look for a new one later
            if (file_ && !readNew()) return false;
            file_.reset();
            dropDir();
          }
          // Each record is the fixed header plus a name of len bytes.
          i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
    }
    return true;
  }

  std::string base_;
  int out_;
  bool test_;
  bool first_ = true;
  // ino_ is the inotify instance, dir_ the logs folder and file_ the open latest.log.
  Fd ino_, dir_, file_;
  int wd_ = -1;
  // The identity of the open file, compared with the name's current target to detect rotation.
  ino_t ino_num_ = 0;
  dev_t dev_ = 0;
  // The offset up to which the file has been read; partial_ holds the read bytes after the last
  // line feed.
  off_t pos_ = 0;
  std::string partial_;
};

}  // namespace

void followLog(const std::string& base, int out, bool test) {
  follower f(base, out, test);
  f.Run();
}

Result<panel::agent::StreamBody> followAction(Machine&, bool test, std::string_view params) {
  panel::agent::IDParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  std::string base = serverDir(p.ID);
  // base is captured by value, so the body can run after params and p are gone.
  return panel::agent::StreamBody([base, test](int fd) { followLog(base, fd, test); });
}

}  // namespace panel::game::agent

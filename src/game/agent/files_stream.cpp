// Uploads and downloads of a game server's files: the bytes never pass
// through the JSON line. An upload is a fresh hidden file in the target
// folder whose write descriptor the panel gets; the agent keeps its own
// descriptor and renames the file into place once it holds exactly the
// announced size. A download is a pipe the panel reads while a thread of the
// agent fills it, framed (agent/fdpass.h), with the file's bytes or a ZIP of a
// folder made as it is walked.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "agent/fdpass.h"
#include "agent/registry.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/random.h"
#include "game/agent/files.h"
#include "game/agent/safedir.h"

namespace panel::game::agent {
namespace {

// ---- uploads ---------------------------------------------------------------

// Uploads open at once; one more is refused.
constexpr size_t kMaxUploads = 16;
// An upload whose file has not grown for this long is given up (the panel
// drops a stalled client after two minutes).
constexpr auto kUploadStall = std::chrono::minutes(30);

// One upload between open and done or abort, stored under its token. dir is the target folder,
// kept open so the rename and unlink act on the folder that was checked even if its path changes
// later. file is the agent's own read-write descriptor of the hidden file tmp. name is the final
// name. size is the announced byte count that finishUpload compares against.
struct pendingUpload {
  std::string id;
  Fd dir;
  Fd file;
  std::string tmp, name;
  uint64_t size = 0;
  bool overwrite = false;
};

std::mutex g_upMu;  // guards g_uploads
// The map from token to pending upload, built on first use. Every use shown (sweepLocked,
// takeUpload, openUpload) holds g_upMu.
std::map<std::string, pendingUpload>& uploads() {
  static std::map<std::string, pendingUpload> m;
  return m;
}

// Removes the hidden file if it is still the upload's own.
void dropFile(const pendingUpload& u) {
  // Compares inode and device of the agent's descriptor with whatever now carries the hidden name,
  // without following a link. Only when both match is the name unlinked, so a file the user put
  // under that name in its place stays.
  struct stat mine{}, there{};
  if (::fstat(u.file.fd, &mine) == 0 && ::fstatat(u.dir.fd, u.tmp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_ino == there.st_ino && mine.st_dev == there.st_dev) {
    ::unlinkat(u.dir.fd, u.tmp.c_str(), 0);
  }
}

// Under g_upMu: gives up stalled uploads.
void sweepLocked() {
  const auto now = std::chrono::system_clock::now();
  for (auto it = uploads().begin(); it != uploads().end();) {
    struct stat st{};
    // Stale when fstat fails, or when the last modification plus 30 minutes lies before now. Each
    // write moves mtime, so an upload still receiving bytes survives. For example, a file last
    // written at 12:00:00 is dropped by a sweep at 12:30:01.
    bool stale = ::fstat(it->second.file.fd, &st) != 0 ||
                 std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) + kUploadStall < now;
    if (stale) {
      dropFile(it->second);
      // erase returns the next iterator, which keeps the loop valid while entries are removed.
      it = uploads().erase(it);
    } else {
      ++it;
    }
  }
}

// Removes the upload under the lock and returns it only when the token and the server id both
// match. A token given with another server's id yields nothing and leaves the entry. Since the
// entry is gone afterwards, the caller works on it without the lock, and a second call with the
// same token finds nothing.
std::optional<pendingUpload> takeUpload(std::string_view id, std::string_view token) {
  std::lock_guard g(g_upMu);
  auto it = uploads().find(std::string(token));
  if (it == uploads().end() || it->second.id != id) return std::nullopt;
  pendingUpload u = std::move(it->second);
  uploads().erase(it);
  return u;
}

// ---- downloads ---------------------------------------------------------------

// Downloads streaming at once; one more is refused.
constexpr int kMaxStreams = 8;
// A reader that takes nothing for this long is given up.
constexpr int kStallMs = 120 * 1000;
// The number of running download threads. startStream raises it before the thread starts, and the
// thread lowers it when it ends.
std::atomic<int> g_streams{0};

// Frames written to the non-blocking write end of a pipe; a reader that
// stops reading (or goes away) fails the next write.
class framedOut {
 public:
  // Collects up to kMaxFrame bytes in pending_ and sends each batch as one frame: a 4-byte
  // big-endian length, then the body. buf_ is reserved for a full frame with its header so sending
  // does not reallocate.
  explicit framedOut(int fd) : fd_(fd) { buf_.reserve(panel::agent::kMaxFrame + 4); }
  // Fills pending_ only up to kMaxFrame and flushes exactly when it is full. The rest waits for
  // the next write or flush. For example, if kMaxFrame were 1000, a write of 2500 bytes sends two
  // 1000-byte frames and keeps 500 pending.
  Status write(std::string_view data) {
    while (!data.empty()) {
      size_t room = panel::agent::kMaxFrame - pending_.size();
      size_t n = std::min(room, data.size());
      pending_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (pending_.size() == panel::agent::kMaxFrame) {
        if (auto s = flush(); !s) return s;
      }
    }
    return {};
  }
  Status flush() {
    // An empty buffer sends nothing, so a zero-length frame only ever comes from finish, as the
    // end marker.
    if (pending_.empty()) return {};
    auto s = frame(static_cast<uint32_t>(pending_.size()), pending_);
    pending_.clear();
    return s;
  }
  Status finish(bool ok) {
    // On success the remaining bytes go out, followed by a zero-length frame that marks the end.
    // On failure the pending bytes are dropped and kFrameFailed is sent in the length field
    // instead.
    if (ok) {
      if (auto s = flush(); !s) return s;
    }
    return frame(ok ? 0 : panel::agent::kFrameFailed, {});
  }

 private:
  Status frame(uint32_t len, std::string_view body) {
    buf_.clear();
    // The length is written most significant byte first.
    char h[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                 static_cast<char>(len)};
    buf_.append(h, 4);
    buf_.append(body);
    std::string_view s = buf_;
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n > 0) {
        s.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // An interrupted write is retried with the same remaining bytes.
      if (n < 0 && errno == EINTR) continue;
      // The pipe is non-blocking, so a full pipe gives EAGAIN. The code then waits up to kStallMs
      // for room; a timeout or poll error gives up, which ends the stream thread.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, kStallMs) > 0) continue;
        return Fail("Download abgebrochen: der Empfänger nimmt nichts mehr an");
      }
      // Any other write error ends the stream at once.
      return Fail("Download abgebrochen");
    }
    return {};
  }
  int fd_;
  std::string pending_, buf_;
};

// Copies exactly size bytes of in (zeros when it shrank meanwhile).
Status copyExactly(int in, uint64_t size, const std::function<Status(std::string_view)>& put,
                   uint32_t* crc = nullptr) {
  // Reads through a 64 KiB buffer until size bytes have gone to put. After end of file it pads
  // with zeros, so the receiver always gets the count a header or descriptor already announced,
  // and bytes past size are never read. For example, size 150000 gives pieces of 65536, 65536 and
  // 18928 bytes.
  std::string buf(64 << 10, '\0');
  uint64_t left = size;
  bool eof = false;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ssize_t n = 0;
    if (!eof) {
      n = ::read(in, buf.data(), want);
      // Retries the read without changing left.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("Lesefehler: " + ErrnoText(errno));
      if (n == 0) eof = true;
    }
    if (eof) {
      std::memset(buf.data(), 0, want);
      n = static_cast<ssize_t>(want);
    }
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    // The CRC covers exactly the bytes handed to put, including any padding zeros, so it matches
    // what the archive holds.
    if (crc) *crc = static_cast<uint32_t>(::crc32(*crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
    if (auto s = put(piece); !s) return s;
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

// ---- ZIP, stored, written as the folder is walked -------------------------

// Entries and name bytes one ZIP holds (its directory stays in memory
// until the end).
constexpr size_t kMaxZipEntries = 200000;
constexpr size_t kMaxZipNameBytes = 64 << 20;
// Folders nested deeper than this are refused rather than recursed into.
constexpr int kMaxZipDepth = 128;

// One archive member. offset is where its local header starts in the stream. mode holds the
// permission and type bits that finish shifts into the upper half of the external attributes. dir
// marks a folder entry, which has no data.
struct zipEntry {
  std::string name;
  uint32_t crc = 0;
  uint64_t size = 0, offset = 0;
  uint16_t time = 0, date = 0;
  uint32_t mode = 0;
  bool dir = false;
};

// ZIP stores integers little-endian, low byte first.
void le16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, uint32_t v) {
  le16(s, static_cast<uint16_t>(v));
  le16(s, static_cast<uint16_t>(v >> 16));
}
void le64(std::string& s, uint64_t v) {
  le32(s, static_cast<uint32_t>(v));
  le32(s, static_cast<uint32_t>(v >> 32));
}

// DOS format counts years from 1980 and seconds in steps of two. Earlier times become year offset
// 0, month 1, day 1, 00:00. For example, 14:37:59 gives time (14<<11)|(37<<5)|29.
void dosTime(time_t t, uint16_t* time, uint16_t* date) {
  struct tm tm{};
  ::localtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    *time = 0;
    *date = (1 << 5) | 1;
    return;
  }
  *time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  *date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Written in a 32-bit field to say the real value sits in the ZIP64 extra field.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;

// Writes each entry's local header and data as it arrives and keeps the entries for the central
// directory. Call add once per entry, then finish once. at_ counts every byte emitted so far, and
// each entry's offset is read from it.
class zipWriter {
 public:
  explicit zipWriter(framedOut& out) : out_(out) {}

  Status put(std::string_view s) {
    // at_ is raised for every byte, so it always equals the offset of the next byte in the
    // archive.
    at_ += s.size();
    return out_.write(s);
  }

  Status add(zipEntry e, int fd) {
    // The limits are checked before anything is written for the entry, so a refused entry leaves
    // no partial header.
    if (entries_.size() >= kMaxZipEntries || names_ + e.name.size() > kMaxZipNameBytes) {
      return Fail("Ordner ist zu groß für einen ZIP-Download – bitte Unterordner einzeln herunterladen");
    }
    names_ += e.name.size();
    e.offset = at_;
    // A size of 0xFFFFFFFF or more needs ZIP64. Its local header then carries version 45,
    // 0xFFFFFFFF as both sizes, and a 20-byte extra field: a 2-byte id, a 2-byte length and two
    // 8-byte sizes, zero here.
    const bool big = e.size >= kMax32;
    std::string h;
    le32(h, 0x04034b50);
    le16(h, big ? 45 : 20);
    le16(h, e.dir ? 0x0800 : 0x0808);  // UTF-8 names; files: sizes in a descriptor
    le16(h, 0);                         // stored
    le16(h, e.time);
    le16(h, e.date);
    // CRC and sizes are zero here because flag 0x0008 puts them in the data descriptor after the
    // data; the CRC is only known once the data has streamed.
    le32(h, 0);
    le32(h, big ? kMax32 : 0);
    le32(h, big ? kMax32 : 0);
    le16(h, static_cast<uint16_t>(e.name.size()));
    le16(h, big ? 20 : 0);
    h += e.name;
    if (big) {
      le16(h, 1);
      le16(h, 16);
      le64(h, 0);
      le64(h, 0);
    }
    if (auto s = put(h); !s) return s;
    if (!e.dir) {
      // The zlib start value for a running CRC-32.
      uint32_t crc = static_cast<uint32_t>(::crc32(0, nullptr, 0));
      auto s = copyExactly(fd, e.size, [this](std::string_view p) { return put(p); }, &crc);
      if (!s) return s;
      e.crc = crc;
      std::string d;
      // The data descriptor, with its signature. Sizes take 8 bytes each when big and 4 otherwise;
      // compressed and uncompressed sizes are equal because entries are stored.
      le32(d, 0x08074b50);
      le32(d, e.crc);
      if (big) {
        le64(d, e.size);
        le64(d, e.size);
      } else {
        le32(d, static_cast<uint32_t>(e.size));
        le32(d, static_cast<uint32_t>(e.size));
      }
      if (auto s2 = put(d); !s2) return s2;
    }
    entries_.push_back(std::move(e));
    return {};
  }

  // Emits one central record per entry in add order, then, when needed, the ZIP64 end record and
  // its locator, then the classic end record.
  Status finish() {
    const uint64_t cdStart = at_;
    for (const auto& e : entries_) {
      // Only the overflowing values go into the ZIP64 field, sizes before offset. A 5 GiB file at
      // offset 100 gets a 16-byte field; a small file at offset 5 GiB gets an 8-byte one.
      const bool bigSize = e.size >= kMax32, bigOff = e.offset >= kMax32;
      std::string extra;
      if (bigSize || bigOff) {
        std::string f;
        if (bigSize) {
          le64(f, e.size);
          le64(f, e.size);
        }
        if (bigOff) le64(f, e.offset);
        le16(extra, 1);
        le16(extra, static_cast<uint16_t>(f.size()));
        extra += f;
      }
      std::string c;
      le32(c, 0x02014b50);
      le16(c, (3 << 8) | 45);  // made on Unix
      le16(c, (bigSize || bigOff) ? 45 : 20);
      le16(c, e.dir ? 0x0800 : 0x0808);
      le16(c, 0);
      le16(c, e.time);
      le16(c, e.date);
      le32(c, e.crc);
      le32(c, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
      le32(c, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
      le16(c, static_cast<uint16_t>(e.name.size()));
      le16(c, static_cast<uint16_t>(extra.size()));
      le16(c, 0);
      le16(c, 0);
      le16(c, 0);
      // Unix mode in the upper 16 bits; 0x10 is the MS-DOS directory bit in the low byte.
      le32(c, (e.mode << 16) | (e.dir ? 0x10 : 0));
      le32(c, bigOff ? kMax32 : static_cast<uint32_t>(e.offset));
      c += e.name;
      c += extra;
      if (auto s = put(c); !s) return s;
    }
    const uint64_t cdSize = at_ - cdStart, count = entries_.size();
    // At 65535 or more entries, or with a directory size or start past 32 bits, the classic end
    // record only holds markers and readers take the real values from the ZIP64 record.
    const bool z64 = count >= 0xFFFF || cdSize >= kMax32 || cdStart >= kMax32;
    std::string t;
    if (z64) {
      // The ZIP64 end record starts here; the locator after it points back to this offset.
      const uint64_t recAt = at_;
      le32(t, 0x06064b50);
      // 44 is the record's length after its signature and this field: 2+2+4+4+8+8+8+8.
      le64(t, 44);
      le16(t, (3 << 8) | 45);
      le16(t, 45);
      le32(t, 0);
      le32(t, 0);
      le64(t, count);
      le64(t, count);
      le64(t, cdSize);
      le64(t, cdStart);
      // The locator: disk 0, the record's offset, and one disk in total.
      le32(t, 0x07064b50);
      le32(t, 0);
      le64(t, recAt);
      le32(t, 1);
    }
    le32(t, 0x06054b50);
    le16(t, 0);
    le16(t, 0);
    le16(t, z64 ? 0xFFFF : static_cast<uint16_t>(count));
    le16(t, z64 ? 0xFFFF : static_cast<uint16_t>(count));
    le32(t, z64 ? kMax32 : static_cast<uint32_t>(cdSize));
    le32(t, z64 ? kMax32 : static_cast<uint32_t>(cdStart));
    le16(t, 0);
    return put(t);
  }

 private:
  framedOut& out_;
  uint64_t at_ = 0;
  // The sum of name bytes, held against kMaxZipNameBytes because every name stays in memory until
  // finish.
  size_t names_ = 0;
  std::vector<zipEntry> entries_;
};

// Adds the folder dir (named prefix in the archive, "" for the top) and
// everything below it that is a folder or a regular file with one link and a
// name the file actions take.
Status zipWalk(zipWriter& z, int dir, const std::string& prefix, int depth) {
  // The top folder is depth 0, so up to 128 nested levels below it are walked.
  if (depth > kMaxZipDepth) return Fail("Ordner ist zu tief verschachtelt");
  // closedir closes the descriptor it was given, so a duplicate goes to fdopendir and dir stays
  // open for the fstatat and openat calls below.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return Fail("Ordner nicht lesbar: " + ErrnoText(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // Names fileNameOK refuses never enter the archive, matching what the file actions take.
    if (n == "." || n == ".." || !fileNameOK(n)) continue;
    names.emplace_back(n);
    // Stops reading a folder just past the entry limit, which bounds the memory one listing takes.
    if (names.size() > kMaxZipEntries) break;
  }
  ::closedir(d);
  // Sorting gives the same archive order on each download of an unchanged folder.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    struct stat st{};
    // An entry gone since the listing is skipped. Not following links means a link is seen as a
    // link, and neither branch below takes it.
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    zipEntry e;
    dosTime(st.st_mtim.tv_sec, &e.time, &e.date);
    e.mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode)) {
      // If the folder was swapped for a link since fstatat, O_NOFOLLOW makes the open fail and the
      // entry is skipped.
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      e.dir = true;
      e.mode |= S_IFDIR;
      e.name = prefix + n + "/";
      if (auto s = z.add(e, -1); !s) return s;
      if (auto s = zipWalk(z, sub.fd, e.name, depth + 1); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      // openRegularAt checks again for a regular file with one link and fills st from the opened
      // descriptor, so the size written belongs to the file actually read.
      auto fd = openRegularAt(dir, n, &st);
      if (!fd) continue;  // hard links and swapped entries stay out
      e.mode |= S_IFREG;
      e.name = prefix + n;
      e.size = static_cast<uint64_t>(st.st_size);
      if (auto s = z.add(e, fd->fd); !s) return s;
    }
  }
  return {};
}

// A ZIP of the folder path below root written to out.
Status zipInto(int root, const std::string& path, framedOut& out) {
  auto parts = splitRelPath(path);
  if (!parts) return std::unexpected(parts.error());
  auto dir = openDirAt(root, *parts, parts->size());
  if (!dir) return std::unexpected(dir.error());
  zipWriter z(out);
  // The last component plus "/" becomes the archive's top folder, so "world/region" unpacks into
  // "region/". The whole server has no prefix and its entries sit at the top.
  std::string prefix = parts->empty() ? "" : parts->back() + "/";
  if (!prefix.empty()) {
    zipEntry e;
    e.dir = true;
    e.name = prefix;
    // The top folder gets a fixed mode 0750, and its time and date stay zero.
    e.mode = S_IFDIR | 0750;
    if (auto s = z.add(e, -1); !s) return s;
  }
  if (auto s = zipWalk(z, dir->fd, prefix, 0); !s) return s;
  return z.finish();
}

// Runs f(out) in a thread of its own with the write end of a new pipe and
// hands the read end to the caller beside the reply.
Status startStream(std::function<Status(framedOut&)> f) {
  // fetch_add returns the previous count, so with 8 streams running a ninth sees 8, undoes its
  // increment and is refused.
  if (g_streams.fetch_add(1) >= kMaxStreams) {
    g_streams.fetch_sub(1);
    return Fail(ErrorKind::Unavailable, "zu viele Downloads gleichzeitig – bitte gleich noch einmal versuchen");
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    g_streams.fetch_sub(1);
    return Fail("pipe: " + ErrnoText(errno));
  }
  Fd rd(p[0]);
  // The thread shares the write end through the shared_ptr, while the read end stays with the
  // caller.
  auto wr = std::make_shared<Fd>(p[1]);
  ::fcntl(wr->fd, F_SETFL, O_NONBLOCK);
  ::fcntl(wr->fd, F_SETPIPE_SZ, 1 << 20);
  // std::thread throws when no thread can start. The counter is then restored, and rd and wr close
  // when they go out of scope.
  try {
    std::thread([wr, f = std::move(f)] {
      try {
        framedOut out(wr->fd);
        auto s = f(out);
        if (!s) Logf("gs.files.download: {}", s.error().text);
        (void)out.finish(static_cast<bool>(s));
      } catch (const std::exception& e) {
        Logf("gs.files.download: interner Fehler: {}", e.what());
      }
      // Closing the write end lets the reader see end of file after the last frame.
      wr->reset();
      g_streams.fetch_sub(1);
    }).detach();
  } catch (const std::exception&) {
    g_streams.fetch_sub(1);
    return Fail(ErrorKind::Unavailable, "zu viele Downloads gleichzeitig – bitte gleich noch einmal versuchen");
  }
  // The read end goes out beside the reply; the bytes follow while the thread runs.
  panel::agent::AttachFd(std::move(rd));
  return {};
}

}  // namespace

// Writes the frames in the calling thread. The closing frame tells the reader whether the ZIP is
// complete, and the status is returned as well.
Status zipFolder(int root, std::string_view path, int out) {
  framedOut fo(out);
  auto s = zipInto(root, std::string(path), fo);
  (void)fo.finish(static_cast<bool>(s));
  return s;
}

// The size at opening is reported in info; the stream later copies exactly that many bytes.
Result<Fd> openForDownload(int root, std::string_view path, FileDownload* info) {
  auto parts = splitRelPath(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Fail("ungültiger Pfad");
  auto dir = openDirAt(root, *parts, parts->size() - 1);
  if (!dir) return std::unexpected(dir.error());
  struct stat st{};
  auto fd = openRegularAt(dir->fd, parts->back(), &st);
  if (!fd) return std::unexpected(fd.error());
  info->Kind = "file";
  info->Name = parts->back();
  info->Size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// An empty path, or a name that is a folder without following links, gives a ZIP. A link to a
// folder therefore goes to openForDownload and fails there.
Result<FileDownload> filesDownloadAction(Machine&, bool, std::string_view params) {
  FilePathParams p;
  if (auto s = panel::agent::Decode(params, p); !s) return std::unexpected(s.error());
  auto root = openServerRoot(p.ID);
  if (!root) return std::unexpected(root.error());
  auto parts = splitRelPath(p.Path);
  if (!parts) return std::unexpected(parts.error());
  FileDownload info;
  bool folder = parts->empty();
  if (!folder) {
    auto dir = openDirAt(root->fd, *parts, parts->size() - 1);
    if (!dir) return std::unexpected(dir.error());
    struct stat st{};
    // If fstatat fails, folder stays false and openForDownload reports the error.
    if (::fstatat(dir->fd, parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) folder = true;
  }
  if (folder) {
    info.Kind = "zip";
    // The whole server downloads as "server-" plus its id, with ".zip" added.
    info.Name = (parts->empty() ? "server-" + p.ID : parts->back()) + ".zip";
    // The root moves into a shared_ptr so the thread keeps the server folder open; zipInto
    // resolves the path again from it.
    auto rootFd = std::make_shared<Fd>(std::move(*root));
    std::string path = p.Path;
    // The folder is opened now, so a path that does not lead to one fails
    // the request rather than the stream.
    auto dir = openDirAt(rootFd->fd, *parts, parts->size());
    if (!dir) return std::unexpected(dir.error());
    auto s = startStream([rootFd, path](framedOut& out) { return zipInto(rootFd->fd, path, out); });
    if (!s) return std::unexpected(s.error());
    return info;
  }
  auto fd = openForDownload(root->fd, p.Path, &info);
  if (!fd) return std::unexpected(fd.error());
  auto file = std::make_shared<Fd>(std::move(*fd));
  const uint64_t size = info.Size;
  // The file descriptor and the size at opening go to the thread by value.
  auto s = startStream([file, size](framedOut& out) -> Status {
    return copyExactly(file->fd, size, [&out](std::string_view b) { return out.write(b); });
  });
  if (!s) return std::unexpected(s.error());
  return info;
}

// ---- upload actions ----------------------------------------------------------

Result<std::pair<Fd, std::string>> openUpload(std::string_view id, std::string_view path, uint64_t size,
                                              bool overwrite) {
  // The size is checked before any file system work.
  if (size > kMaxUploadBytes) return Fail("Datei ist größer als 2 GB");
  auto root = openServerRoot(id);
  if (!root) return std::unexpected(root.error());
  auto parts = splitRelPath(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Fail("ungültiger Pfad");
  auto dir = openDirAt(root->fd, *parts, parts->size() - 1);
  if (!dir) return std::unexpected(dir.error());
  const std::string& name = parts->back();
  struct stat st{};
  // A folder under the name is always refused, and any other entry only when overwrite is off. A
  // missing name passes, and finishUpload checks again when it renames.
  if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail("„" + name + "“ ist ein Ordner");
    if (!overwrite) return Fail("„" + name + "“ existiert bereits");
  }
  // Free space is checked on the target folder's file system, the one the hidden file lives on.
  if (auto s = checkSpace(dir->fd, size); !s) return std::unexpected(s.error());
  // The server folder's owner and group go to the new file below.
  struct stat rs{};
  ::fstat(root->fd, &rs);

  // 16 random bytes, 32 hex characters, make the token. The hidden file's name is built from it,
  // so each upload has its own file.
  auto tok = RandomBytes(16);
  if (!tok) return std::unexpected(tok.error());
  std::string token = HexLower(*tok);
  pendingUpload u;
  u.id = std::string(id);
  u.tmp = ".redazedivu-upload-" + token;
  u.name = name;
  u.size = size;
  u.overwrite = overwrite;
  // O_EXCL with O_NOFOLLOW fails when the name already exists, including a link planted there. The
  // file stays 0600 until it is handed over.
  u.file.reset(::openat(dir->fd, u.tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!u.file) return Fail("Upload-Datei nicht anlegbar: " + ErrnoText(errno));
  u.dir = std::move(*dir);
  // The file passes to the folder's owner before it gets 0640. If either step fails, the hidden
  // file is removed.
  if (::fchown(u.file.fd, rs.st_uid, rs.st_gid) != 0 || ::fchmod(u.file.fd, 0640) != 0) {
    int err = errno;
    ::unlinkat(u.dir.fd, u.tmp.c_str(), 0);
    return Fail("Upload-Datei: " + ErrnoText(err));
  }
  // The space is taken now where the file system can, so a disk that fills
  // meanwhile fails no upload half-way.
  if (size > 0) (void)::fallocate(u.file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  // The panel's write-only descriptor is opened by name, so its inode is compared with the agent's
  // descriptor before it is handed out.
  Fd writer(::openat(u.dir.fd, u.tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat a{}, b{};
  if (!writer || ::fstat(writer.fd, &a) != 0 || ::fstat(u.file.fd, &b) != 0 || a.st_ino != b.st_ino) {
    ::unlinkat(u.dir.fd, u.tmp.c_str(), 0);
    return Fail("Upload-Datei nicht anlegbar");
  }
  std::lock_guard g(g_upMu);
  // Stalled uploads are swept before counting, so they free their slots.
  sweepLocked();
  if (uploads().size() >= kMaxUploads) {
    dropFile(u);
    return Fail(ErrorKind::Unavailable, "zu viele Uploads gleichzeitig – bitte gleich noch einmal versuchen");
  }
  // Stored under the token, the same key that takeUpload looks up.
  uploads().emplace(token, std::move(u));
  return std::pair<Fd, std::string>{std::move(writer), token};
}

Status finishUpload(std::string_view id, std::string_view token) {
  // takeUpload has already removed the entry, so whatever the outcome, no entry remains.
  auto u = takeUpload(id, token);
  if (!u) return Fail(ErrorKind::NotFound, "Upload nicht gefunden (abgelaufen?)");
  struct stat mine{}, there{};
  if (::fstat(u->file.fd, &mine) != 0) return Fail("Upload: " + ErrnoText(errno));
  // The size must match exactly; shorter or longer fails and removes the file. An announced 1000
  // bytes with 998 written reports 998 of 1000.
  if (static_cast<uint64_t>(mine.st_size) != u->size) {
    dropFile(*u);
    return Failf("Upload unvollständig ({} von {} Bytes)", static_cast<uint64_t>(mine.st_size), u->size);
  }
  // The hidden name must still point to the agent's file, or the rename would move another one.
  if (::fstatat(u->dir.fd, u->tmp.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_ino != mine.st_ino ||
      there.st_dev != mine.st_dev) {
    return Fail("Upload-Datei wurde während des Hochladens verändert");
  }
  (void)::fsync(u->file.fd);
  // With overwrite, renameat replaces an existing file in one step. Without it, RENAME_NOREPLACE
  // fails with EEXIST when the name appeared since open.
  int rc = u->overwrite ? ::renameat(u->dir.fd, u->tmp.c_str(), u->dir.fd, u->name.c_str())
                        : ::renameat2(u->dir.fd, u->tmp.c_str(), u->dir.fd, u->name.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    int err = errno;
    dropFile(*u);
    if (err == EEXIST) return Fail("„" + u->name + "“ existiert bereits");
    return Fail("Upload: " + ErrnoText(err));
  }
  return {};
}

// An unknown or foreign token also succeeds, with nothing removed.
Status abortUpload(std::string_view id, std::string_view token) {
  auto u = takeUpload(id, token);
  if (u) dropFile(*u);
  return {};
}

Result<FileUploadTicket> filesUploadAction(Machine&, bool, std::string_view params) {
  FileUploadParams p;
  if (auto s = panel::agent::Decode(params, p); !s) return std::unexpected(s.error());
  auto r = openUpload(p.ID, p.Path, p.Size, p.Overwrite);
  if (!r) return std::unexpected(r.error());
  // The write descriptor goes beside the reply and the token in its body.
  panel::agent::AttachFd(std::move(r->first));
  return FileUploadTicket{r->second};
}

Status filesUploadDoneAction(Machine&, bool, std::string_view params) {
  FileUploadDone p;
  if (auto s = panel::agent::Decode(params, p); !s) return std::unexpected(s.error());
  // Decodes the id and token and has finishUpload check the size and rename the file into place.
  return finishUpload(p.ID, p.Token);
}

Status filesUploadAbortAction(Machine&, bool, std::string_view params) {
  FileUploadDone p;
  if (auto s = panel::agent::Decode(params, p); !s) return std::unexpected(s.error());
  // Decodes the same record as done and removes the upload's hidden file if the token matches.
  return abortUpload(p.ID, p.Token);
}

}  // namespace panel::game::agent

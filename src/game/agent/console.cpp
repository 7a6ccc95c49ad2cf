// Console, log and player list of a running game server.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "agent/machine.h"
#include "agent/records.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "core/fd.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "game/agent/running.h"
#include "game/agent/serverfiles.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

// Limit on a command after trimming and dropping one leading slash.
constexpr size_t kMaxCommandBytes = 256;
constexpr size_t kLogTailBytes = 524288;    // part of latest.log that is read
constexpr size_t kMaxLogLine = 1048576;     // reading stops at a longer line
constexpr int kMaxLogRequest = 1000;
constexpr int kDefaultLogLines = 300;
constexpr int kPlayerLogLines = 40;
// Pause after sending list so the server has time to write its answer into the log before it is
// read.
constexpr std::chrono::milliseconds kListWait{800};
constexpr std::chrono::milliseconds kJournalTimeout{15000};

// Compiled once on first use and kept for the life of the program; the pattern is fixed, so a
// compile failure aborts. The groups are the online count, the maximum and everything after the
// optional colon, which may be empty.
const RE2& playersPattern() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    auto* r = new RE2(R"(There are (\d+) of a max of (\d+) players online:?\s*(.*)$)", o);
    if (!r->ok()) std::abort();
    return r;
  }();
  return *re;
}
// Prepared when the program starts, like the other fixed patterns.
[[maybe_unused]] const RE2& kPlayersAtStart = playersPattern();

// U+0000–U+001F, U+007F and U+0080–U+009F (in UTF-8: C2 80 … C2 9F).
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // C1 codes are found as a C2 byte followed by 80 to 9F; a lone C2 as the last byte is not
    // counted.
    if (b == 0xc2 && i + 1 < s.size()) {
      auto c = static_cast<unsigned char>(s[i + 1]);
      if (c >= 0x80 && c <= 0x9f) return true;
    }
  }
  return false;
}

// Writes data in one write() with SIGPIPE held back for this thread: the
// server may close its end between open and write, and that must come back
// as an error, not end the agent.
int writeNoSigpipe(int fd, std::string_view data) {
  // A SIGPIPE already pending before the write is noted, so that after EPIPE only the one raised
  // by this write is taken back with a zero-timeout sigtimedwait, and an earlier one stays
  // pending; the old mask is restored afterwards.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  if (err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The FIFO is non-blocking, so a short write is possible; it is reported as EAGAIN rather than
  // as success. Zero means the whole line went out.
  if (err == 0 && static_cast<size_t>(n) != data.size()) err = EAGAIN;
  return err;
}


}  // namespace

// An empty result means the command is refused. Example: "  /say hi " becomes "say hi", while "/"
// or a line with a newline or tab becomes empty.
std::string consoleLine(std::string_view cmd) {
  std::string_view c = go::TrimSpace(cmd);
  if (!c.empty() && c.front() == '/') c.remove_prefix(1);
  if (c.empty() || c.size() > kMaxCommandBytes || hasControl(c)) return {};
  return std::string(c);
}

Status sendCommand(Machine& m, const std::string& id, const std::string& line) {
  // Only an active unit is written to; the FIFO may exist while the server is stopped.
  if (serverStatus(m, id).Active != "active") return Fail("Server läuft nicht");
  // Never created here: only the socket unit makes the FIFO, and without a
  // reader the non-blocking open fails instead of hanging. The FIFO lies in
  // the game user's folder, so it is opened directly, never following a link.
  std::string path = fifoPath(id);
  Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail("Konsole nicht erreichbar");
  struct stat st{};
  // The descriptor must be a FIFO; a regular file placed at that path is refused.
  if (::fstat(fd.fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return Fail("Konsole nicht erreichbar");
  // Adds the newline that ends the command; consoleLine has already refused any newline inside it.
  int err = writeNoSigpipe(fd.fd, line + "\n");
  if (err != 0) return Failf("write {}: {}", path, std::strerror(err));
  return {};
}

// Splits on \n, drops a trailing \r and keeps at most the last n lines, joined without a final
// newline; n of zero or less gives an empty string. A trailing newline adds no empty line:
// "a\nb\nc\n" with n = 2 gives "b\nc". A line over kMaxLogLine is dropped together with everything
// after it.
std::string lastLogLines(std::string_view text, int n) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (l.size() > kMaxLogLine) break;  // a longer line ends the reading
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  size_t keep = n > 0 ? static_cast<size_t>(n) : 0;
  size_t from = lines.size() > keep ? lines.size() - keep : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string tailLog(Machine& m, const std::string& id, int n) {
  // The log lies in the game user's folder: read by descriptor, never
  // following a link (openServerFile).
  int fd = openServerFile(serverDir(id), {"logs", "latest.log"});
  // Without a readable latest.log the unit's journal is asked for n lines; a failed query gives an
  // empty string.
  if (fd < 0) {
    std::string out;
    auto st = m.Query(kJournalTimeout, "journalctl",
                      {"-u", unitName(id) + ".service", "-n", std::to_string(n), "--no-pager", "-o", "cat"}, &out);
    return st ? out : std::string();
  }
  struct stat sb{};
  off_t start = 0;
  // Only the last kLogTailBytes are read, so the first line may start mid-line. Example: a
  // 600000-byte log is read from offset 75712.
  if (::fstat(fd, &sb) == 0 && sb.st_size > static_cast<off_t>(kLogTailBytes)) start = sb.st_size - kLogTailBytes;
  std::string text;
  text.resize(kLogTailBytes);
  size_t got = 0;
  while (got < kLogTailBytes) {
    // pread from a fixed offset, retried on EINTR, stopping at end of file or on any other error
    // with whatever was read.
    ssize_t r = ::pread(fd, text.data() + got, kLogTailBytes - got, start + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  text.resize(got);
  return lastLogLines(text, n);
}

int logLines(int64_t requested) {
  // Anything outside 1 to 1000 becomes 300: 0 and 1001 give 300, 1000 stays 1000.
  return requested < 1 || requested > kMaxLogRequest ? kDefaultLogLines : static_cast<int>(requested);
}

Players parsePlayers(std::string_view log) {
  std::vector<std::string_view> lines;
  // The loop runs up to pos == size, so text after the last newline, even an empty piece, is a
  // line too.
  for (size_t pos = 0; pos <= log.size();) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string_view::npos) nl = log.size();
    lines.push_back(log.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // The newest matching line wins. Example: "There are 2 of a max of 20 players online: A, B"
  // gives 2, 20 and the names A and B.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string online, max, rest;
    if (!RE2::PartialMatch(*it, playersPattern(), &online, &max, &rest)) continue;
    Players p;
    int v = 0;
    // A count that fails to parse, for instance by overflowing int, stays 0.
    if (std::from_chars(online.data(), online.data() + online.size(), v).ec == std::errc()) p.Online = v;
    v = 0;
    if (std::from_chars(max.data(), max.data() + max.size(), v).ec == std::errc()) p.Max = v;
    for (const auto& part : go::Split(rest, ",")) {
      auto name = go::TrimSpace(part);
      // Empty pieces between commas are dropped, so an empty list after the colon gives no names.
      if (!name.empty()) p.Names.emplace_back(name);
    }
    return p;
  }
  return {};
}

Status commandAction(Machine& m, bool test, std::string_view params) {
  CommandParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return st;
  std::string line = consoleLine(p.Cmd);
  // An empty line here means consoleLine refused the command.
  if (!ValidID(p.ID) || line.empty()) return Fail("ungültiger Befehl");
  if (test) {
    // Test mode only logs the command and never touches the FIFO.
    Logf("[test] Konsole {}: {}", p.ID, line);
    return {};
  }
  return sendCommand(m, p.ID, line);
}

Result<LogResult> logAction(Machine& m, bool test, std::string_view params) {
  LogParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (test) {
    return LogResult{"[12:00:01] [Server thread/INFO]: Starting minecraft server version 1.21.10\n"
                     "[12:00:09] [Server thread/INFO]: Done (8.120s)! For help, type \"help\"\n"};
  }
  return LogResult{tailLog(m, p.ID, logLines(p.Lines))};
}

Result<Players> playersAction(Machine& m, bool test, std::string_view params) {
  panel::agent::IDParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (test) return Players{2, 20, {"Anna", "Ben"}};
  // A failed send, such as for a stopped server, gives an empty player list, not an error.
  if (!sendCommand(m, p.ID, "list")) return Players{};
  std::this_thread::sleep_for(kListWait);
  // The newest list answer among the last 40 log lines is parsed.
  return parsePlayers(tailLog(m, p.ID, kPlayerLogLines));
}

}  // namespace panel::game::agent

#include "agent/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "agent/fdpass.h"
#include "agent/jobs.h"
#include "agent/protocol.h"
#include "agent/registry.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"

namespace panel::agent {

namespace {

using steady = std::chrono::steady_clock;

std::atomic<int> g_listener{-1};

// Filled while the program starts, read once by Serve.
std::vector<std::function<void()>>& serveSteps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

// Longest request line a connection may send; a longer one closes the
// connection without a reply. Real requests are parameter records of a few
// KiB at most, so this is only a bound on what one connection can make the
// agent hold.
constexpr size_t kMaxRequestLine = 64 << 20;

// Connections served at once, each on a thread of its own. The panel makes
// a few calls at a time (one per request it serves, its loops, job polls);
// past this many, a connection gets kBusyText at once and is closed, so a
// flood of connections (a panel gone wrong) cannot take the agent's threads
// and memory.
constexpr int kMaxConnections = 64;
constexpr const char* kBusyText = "der Agent ist ausgelastet – bitte gleich noch einmal versuchen";
std::atomic<int> g_connections{0};
// Streams (a followed log) open at once. Each holds a thread and a few
// descriptors for as long as a browser shows it; the panel shares one stream
// per followed server among all of its viewers, so this bounds the servers
// followed at once, not the viewers.
constexpr int kMaxStreams = 48;
constexpr const char* kBusyStreamsText = "zu viele gleichzeitig verfolgte Protokolle – bitte später erneut versuchen";
std::atomic<int> g_streams{0};

int remainingMs(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Reads up to and including the first newline. False when the connection ends,
// fails or passes its deadline first, or the line grows past kMaxRequestLine.
bool readLine(int fd, steady::time_point deadline, std::string* line) {
  std::string buf;
  buf.reserve(4096);
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const char* nl = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(r)));
    size_t take = nl ? static_cast<size_t>(nl - chunk + 1) : static_cast<size_t>(r);
    if (buf.size() + take > kMaxRequestLine) return false;
    if (nl) {
      buf.append(chunk, static_cast<size_t>(nl - chunk + 1));
      *line = std::move(buf);
      return true;
    }
    buf.append(chunk, static_cast<size_t>(r));
  }
}

void writeAll(int fd, std::string_view s, steady::time_point deadline) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remainingMs(deadline)) <= 0) return;
      continue;
    }
    return;  // a failed write is not reported
  }
}

Response dispatch(const std::string& line) {
  Response resp;
  Request req;
  if (!json::Unmarshal(line, req)) {
    resp.Error = "ungültige Anfrage";
    return resp;
  }
  const Handler* h = Lookup(req.Action);
  if (!h) {
    resp.Error = "unbekannte Aktion: " + req.Action;
    return resp;
  }
  Result<std::string> r = Fail("");
  (void)TakeAttachedFds();
  try {
    r = (*h)(req.Params.text);
  } catch (const std::exception& ex) {
    r = Failf(ErrorKind::Internal, "interner Fehler: {}", ex.what());
  } catch (...) {
    r = Fail(ErrorKind::Internal, "interner Fehler: unbekannter Fehler");
  }
  if (!r) {
    (void)TakeAttachedFds();  // a failed action hands nothing over
    Logf("{}: Fehler: {}", req.Action, r.error().text);
    resp.Error = r.error().text;
    // The default kind is left out, so such replies read as they always did.
    if (r.error().kind != ErrorKind::Invalid) resp.Kind = KindName(r.error().kind);
    return resp;
  }
  resp.OK = true;
  resp.Data.text = std::move(*r);
  return resp;
}

std::string errorLine(const Error& e) {
  Response resp;
  resp.Error = e.text;
  if (e.kind != ErrorKind::Invalid) resp.Kind = KindName(e.kind);
  return json::Marshal(resp) + "\n";
}

// A stream: the parameters checked, the first reply line, then the body on
// the socket. While it runs the connection counts as a stream, not as one
// of the connections that single calls share.
void serveStream(int fd, const Request& req, const StreamHandler& h, steady::time_point deadline) {
  if (g_streams.fetch_add(1) >= kMaxStreams) {
    g_streams.fetch_sub(1);
    writeAll(fd, errorLine(Error(kBusyStreamsText, ErrorKind::Unavailable)), deadline);
    return;
  }
  struct release {
    ~release() {
      g_streams.fetch_sub(1);
      g_connections.fetch_add(1);
    }
  } r;
  g_connections.fetch_sub(1);
  Result<StreamBody> body = Fail("");
  try {
    body = h(req.Params.text);
  } catch (const std::exception& ex) {
    body = Failf(ErrorKind::Internal, "interner Fehler: {}", ex.what());
  }
  if (!body) {
    Logf("{}: Fehler: {}", req.Action, body.error().text);
    writeAll(fd, errorLine(body.error()), deadline);
    return;
  }
  Response ok;
  ok.OK = true;
  ok.Data.text = "null";
  writeAll(fd, json::Marshal(ok) + "\n", deadline);
  (*body)(fd);
}

void serveConn(int fd, const std::set<uid_t>& allowed) {
  ucred cred{};
  socklen_t len = sizeof cred;
  long uid = -1;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) uid = cred.uid;
  if (uid < 0 || !allowed.contains(static_cast<uid_t>(uid))) {
    Logf("Verbindung abgelehnt (uid {})", uid);
    return;
  }
  const auto deadline = steady::now() + kConnDeadline;
  std::string line;
  if (!readLine(fd, deadline, &line)) return;
  Request req;
  const StreamHandler* sh = json::Unmarshal(line, req) ? LookupStream(req.Action) : nullptr;
  if (sh) return serveStream(fd, req, *sh, deadline);
  std::string out = json::Marshal(dispatch(line));
  out.push_back('\n');
  // Descriptors an action attached travel with the reply's first byte.
  std::vector<Fd> fds = TakeAttachedFds();
  std::string_view rest = out;
  if (!fds.empty()) {
    if (SendWithFds(fd, rest, fds) < 1) return;
    rest.remove_prefix(1);
  }
  writeAll(fd, rest, deadline);
}

// The boundary of one connection: whatever happens in it (an allocation that
// fails while reading a huge line or encoding a reply included) ends this
// connection only, never the agent.
void handleConn(int fd, const std::set<uid_t>& allowed) noexcept {
  try {
    serveConn(fd, allowed);
  } catch (const std::exception& e) {
    try {
      Logf("Verbindung: interner Fehler: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  ::close(fd);
}

// Answers a connection that cannot be served now with kBusyText (kind
// "unavailable") and closes it; never waits for the client.
void refuseBusy(int fd) noexcept {
  static const std::string reply = [] {
    Response r;
    r.Error = kBusyText;
    r.Kind = std::string(KindName(ErrorKind::Unavailable));
    return json::Marshal(r) + "\n";
  }();
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// Whether the entry itself (not a link's target) has exactly this mode; for
// systems where changing a mode without following links is not supported.
bool hasMode(const std::string& path, mode_t mode) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == mode;
}

bool transientAcceptError(int err) {
  return err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS ||
         err == ENOMEM || err == EPROTO;
}

struct pingReply {
  std::string Version;
  template <class V>
  void json(V& v) {
    v("version", Version);
  }
};

}  // namespace

void AtServe(std::function<void()> step) { serveSteps().push_back(std::move(step)); }

void RegisterCore() {
  Handle("ping", [](std::string_view) -> Result<pingReply> { return pingReply{Version}; });
  RegisterJobActions();
}

Status Serve() {
  const bool test = paths::DryRun();
  if (::geteuid() != 0 && !test) return Fail("der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)");
  if (auto st = MkdirAll(paths::Run(), 0755); !st) return st;
  // Whoever could write into these folders could put a link where the
  // agent, as root, creates its socket or writes a job log.
  if (auto st = CheckPrivateDir(paths::Run()); !st) return st;
  const std::string jobs = go::JoinPath({paths::Log(), "jobs"});
  (void)MkdirAll(jobs, 0750);
  if (auto st = CheckPrivateDir(jobs); !st) Logf("Job-Protokolle nur im Speicher: {}", st.error().text);
  StartLogCleanup();
  // Clients that went away must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string path = paths::Socket();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Failf("listen unix {}: bind: {}", path, ErrnoText(EINVAL));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return Failf("listen unix {}: socket: {}", path, ErrnoText(errno));
  // The socket file is born with mode 0660, so there is no moment in which
  // others could connect; the umask is the process's, set back at once.
  mode_t old_mask = ::umask(0117);
  int bound = ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(lfd, SOMAXCONN) != 0) {
    int err = bound != 0 ? bind_err : errno;
    ::close(lfd);
    return Failf("listen unix {}: bind: {}", path, ErrnoText(err));
  }

  // Fixed for the agent's lifetime; connection threads share it read-only.
  auto allowed = std::make_shared<std::set<uid_t>>(std::set<uid_t>{0});
  if (passwd* pw = ::getpwnam(Slug)) allowed->insert(pw->pw_uid);
  if (test) allowed->insert(::getuid());

  // Owner and mode are set on the entry itself, never through a link.
  if (group* gr = ::getgrnam(Slug)) {
    while (::lchown(path.c_str(), 0, gr->gr_gid) != 0 && errno == EINTR) {
    }
  }
  if (::fchmodat(AT_FDCWD, path.c_str(), 0660, AT_SYMLINK_NOFOLLOW) != 0 && !hasMode(path, 0660)) {
    int err = errno;
    ::close(lfd);
    return Failf("chmod {}: {}", path, ErrnoText(err));
  }
  if (test) Logf("TESTMODUS: Systembefehle werden nur angezeigt, nicht ausgeführt");
  Logf("{}-Agent {} lauscht auf {}", DisplayName, Version, path);

  g_listener = lfd;
  for (const auto& step : serveSteps()) step();
  for (;;) {
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (transientAcceptError(err)) {
        if (err != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      g_listener = -1;
      ::close(lfd);
      return Failf("accept unix {}: {}", path, ErrnoText(err));
    }
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      refuseBusy(cfd);
      continue;
    }
    try {
      std::thread([cfd, allowed] {
        handleConn(cfd, *allowed);
        g_connections.fetch_sub(1);
      }).detach();
    } catch (const std::exception&) {
      g_connections.fetch_sub(1);
      refuseBusy(cfd);  // no thread or memory to be had right now
    }
  }
}

void StopServeForTest() {
  int fd = g_listener.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace panel::agent

/*
 * Runs each agent request over a fresh connection to the agent's Unix socket: one JSON request
 * line goes out and one JSON reply line comes back, and connect, send and read failures become
 * ErrorKind::Unavailable. dial and conn own the descriptor until the outcome is known. sendRequest
 * writes without blocking, bounded by a deadline. CallWithFds gathers the reply and any
 * descriptors passed beside it. OpenStream reads the first reply line and then hands the open
 * connection to socketStream, which yields later lines one at a time. Each call runs in order:
 * dial, send, read.
 */
#include "agent/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/fdpass.h"
#include "agent/protocol.h"
#include "core/fsutil.h"
#include "core/identity.h"
#include "core/paths.h"

namespace panel::agent {

namespace {

using steady = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::seconds(3);

// Time left before the deadline, as a poll time-out. It is 0 once the deadline has passed and is
// capped at 2^30 so the cast to int cannot overflow.
int remainingMs(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Closes its descriptor when it leaves scope. Setting fd to -1 hands the descriptor on without
// closing it.
class conn {
 public:
  ~conn() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

// A blocking connect waits (up to the send time-out) while the agent's
// backlog is full; that is the connect time-out.
bool dial(const std::string& path, conn& c) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >=. A path that is too long is reported as
  // an unreachable agent.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  // SO_SNDTIMEO bounds the blocking connect to 3 s. It is cleared again afterwards, so later sends
  // are limited only by the caller's deadline.
  timeval tv{static_cast<time_t>(kConnectTimeout.count()), 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  timeval none{0, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return true;
}

std::string unreachableText() {
  return std::string("Agent nicht erreichbar – läuft der Dienst ") + Slug + "-agent?";
}

// Sends the request line; an error names what failed.
Status sendRequest(int fd, const std::string& path, std::string_view action, const std::optional<std::string>& params,
                   steady::time_point deadline) {
  Request req;
  req.Action = std::string(action);
  if (params) req.Params.text = *params;
  std::string line = json::Marshal(req);
  line.push_back('\n');
  std::string_view s = line;
  while (!s.empty()) {
    // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline. MSG_NOSIGNAL turns
    // a closed peer into EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A send that returns 0 sets no errno, so that case is reported as EIO.
    int err = n < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      // Any poll result other than ready, including a poll error, is reported as ETIMEDOUT.
      if (::poll(&p, 1, remainingMs(deadline)) > 0) continue;
      err = ETIMEDOUT;
    }
    return Failf(ErrorKind::Unavailable, "write unix ->{}: {}", path, ErrnoText(err));
  }
  return {};
}

// The agent's end of a stream: lines taken from a buffer that never holds
// more than one line of at most kClientReadBuf bytes and the piece after it.
class socketStream : public Stream {
 public:
  explicit socketStream(int fd) : fd_(fd) {}
  ~socketStream() override { ::close(fd_); }
  Result<std::optional<std::string>> Next(std::chrono::milliseconds wait) override {
    const auto deadline = steady::now() + wait;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return std::optional<std::string>(std::move(line));
      }
      // The check comes before the next read, so the buffer can grow past kClientReadBuf by at
      // most one 16 KiB chunk before the stream fails.
      if (buf_.size() > kClientReadBuf) return Fail(ErrorKind::Unavailable, "Antwort des Agenten zu lang");
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, remainingMs(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrorKind::Unavailable, "Verbindung zum Agenten unterbrochen");
      // A time-out yields nullopt and keeps any partial line in buf_ for the next call.
      if (n == 0) return std::optional<std::string>();
      char chunk[16384];
      ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      // A return of 0 means the agent closed the connection, which ends the stream as an error.
      if (r <= 0) return Fail(ErrorKind::Unavailable, "Verbindung zum Agenten unterbrochen");
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

Result<std::unique_ptr<Stream>> SocketClient::OpenStream(std::string_view action, const std::string& params) {
  const std::string path = path_.empty() ? paths::Socket() : path_;
  conn c;
  if (!dial(path, c)) return Fail(ErrorKind::Unavailable, unreachableText());
  // The stream request uses the 3 s connect time-out as its send deadline, not kConnDeadline.
  if (auto st = sendRequest(c.fd, path, action, params, steady::now() + kConnectTimeout); !st) {
    return std::unexpected(st.error());
  }
  auto s = std::make_unique<socketStream>(c.fd);
  // Ownership moves to socketStream. Without this, conn's destructor would close the descriptor
  // the stream still reads.
  c.fd = -1;
  // The first line is the usual reply: the agent's refusal or {"ok":true}.
  auto first = s->Next(std::chrono::seconds(15));
  if (!first) return std::unexpected(first.error());
  if (!*first) return Fail(ErrorKind::Unavailable, "keine Antwort vom Agenten");
  Response resp;
  if (auto st = json::Unmarshal(**first, resp); !st) return Rekind(st.error(), ErrorKind::Unavailable);
  if (!resp.OK) return Fail(KindFromName(resp.Kind), resp.Error);
  return std::unique_ptr<Stream>(std::move(s));
}

Client& DefaultClient() {
  static SocketClient c;
  return c;
}

Status SocketClient::CallRaw(std::string_view action, const std::optional<std::string>& params, std::string* data) {
  return CallWithFds(action, params, data, nullptr);
}

Status SocketClient::CallWithFds(std::string_view action, const std::optional<std::string>& params,
                                 std::string* data, std::vector<Fd>* fds) {
  const std::string path = path_.empty() ? paths::Socket() : path_;
  conn c;
  if (!dial(path, c)) return Fail(ErrorKind::Unavailable, unreachableText());
  // One deadline covers sending the request and reading the whole reply.
  const auto deadline = steady::now() + kConnDeadline;
  if (auto st = sendRequest(c.fd, path, action, params, deadline); !st) return st;

  std::string reply;
  reply.reserve(4096);
  // A 64 KiB scratch buffer is reused for every read while reply grows.
  std::string chunk(64 * 1024, '\0');
  size_t nl = std::string::npos;
  while (nl == std::string::npos) {
    pollfd p{c.fd, POLLIN, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrorKind::Unavailable, "keine Antwort vom Agenten");
    std::vector<Fd> got;
    // Descriptors arrive with whichever chunk carried them. Those past kMaxPassedFds, or all of
    // them when fds is null, are not kept.
    ssize_t r = RecvWithFds(c.fd, chunk.data(), chunk.size(), &got);
    if (fds) {
      for (auto& f : got) {
        if (fds->size() < kMaxPassedFds) fds->push_back(std::move(f));
      }
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail(ErrorKind::Unavailable, "keine Antwort vom Agenten");
    size_t old = reply.size();
    reply.append(chunk.data(), static_cast<size_t>(r));
    // The search starts at the newly appended bytes, so earlier data is not scanned again. The
    // resize below drops anything after the newline.
    nl = reply.find('\n', old);
  }
  reply.resize(nl + 1);

  Response resp;
  if (auto st = json::Unmarshal(reply, resp); !st) return Rekind(st.error(), ErrorKind::Unavailable);
  if (!resp.OK) {
    // An error reply drops descriptors already received, matching the rule that an error reply
    // carries none.
    if (fds) fds->clear();
    return Fail(KindFromName(resp.Kind), resp.Error);
  }
  if (data) *data = std::move(resp.Data.text);
  return {};
}

}  // namespace panel::agent

#pragma once
// Client side of the agent protocol, used by the web panel for every
// privileged operation. The web panel holds one Client (web::Server::Agent());
// the socket implementation is the real one, route tests put a scripted fake
// in its place (tests/support/fake_agent.h).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/json.h"

namespace panel::agent {

struct NoParams {};

// The panel's end of a stream action (RegisterStream): the agent sends one
// JSON line per event until either side closes.
class Stream {
 public:
  virtual ~Stream() = default;
  // Waits at most wait for the next line (without its newline): the line,
  // nullopt when none came in time, or an error once the stream has ended.
  virtual Result<std::optional<std::string>> Next(std::chrono::milliseconds wait) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Opens a stream action with params (JSON text). The agent's refusal comes
  // back as its error. Clients without streams answer Unavailable.
  virtual Result<std::unique_ptr<Stream>> OpenStream(std::string_view action, const std::string& params) {
    (void)action;
    (void)params;
    return Fail(ErrorKind::Unavailable, "Protokoll kann nicht verfolgt werden");
  }

  // Sends one request. params: JSON text of the parameters, or nullopt for
  // none. On success *data (may be null) receives the reply's raw "data" text
  // (may be empty). The agent's error comes back with its text and kind
  // unchanged; an agent that cannot be reached or gives no usable reply is
  // ErrorKind::Unavailable.
  virtual Status CallRaw(std::string_view action, const std::optional<std::string>& params,
                         std::string* data) = 0;

  // CallRaw that also takes the descriptors the action handed over beside
  // its reply (agent/fdpass.h). A client that cannot pass descriptors gives
  // none.
  virtual Status CallWithFds(std::string_view action, const std::optional<std::string>& params,
                             std::string* data, std::vector<Fd>* fds) {
    (void)fds;
    return CallRaw(action, params, data);
  }

  // Call(action, params, target): params are encoded as JSON (NoParams sends
  // none); when the reply carries data it is read into target, otherwise
  // target stays unchanged.
  template <class P, class T>
  Status Call(std::string_view action, const P& params, T& target) {
    std::string data;
    if (auto st = CallRaw(action, encode(params), &data); !st) return st;
    if (data.empty()) return {};
    if constexpr (std::is_same_v<T, json::Raw>) {
      target.text = std::move(data);
      return {};
    } else {
      if (auto st = json::Unmarshal(data, target); !st) return Rekind(st.error(), ErrorKind::Unavailable);
      return {};
    }
  }

  // Call without a value to read.
  template <class P = NoParams>
  Status Call(std::string_view action, const P& params = NoParams{}) {
    return CallRaw(action, encode(params), nullptr);
  }

 private:
  template <class P>
  static std::optional<std::string> encode(const P& params) {
    if constexpr (std::is_same_v<P, NoParams>) {
      return std::nullopt;
    } else {
      return json::Marshal(params);
    }
  }
};

// The agent on its Unix socket: one connection per call, safe from many tasks
// at once. An empty path means paths::Socket(), read at every call.
class SocketClient : public Client {
 public:
  explicit SocketClient(std::string path = "") : path_(std::move(path)) {}
  Status CallRaw(std::string_view action, const std::optional<std::string>& params, std::string* data) override;
  Status CallWithFds(std::string_view action, const std::optional<std::string>& params, std::string* data,
                     std::vector<Fd>* fds) override;
  Result<std::unique_ptr<Stream>> OpenStream(std::string_view action, const std::string& params) override;

 private:
  std::string path_;
};

// The process-wide socket client, for callers outside the web panel (the
// command line, socket tests).
Client& DefaultClient();

// Shorthands on DefaultClient().
inline Status CallRaw(std::string_view action, const std::optional<std::string>& params, std::string* data) {
  return DefaultClient().CallRaw(action, params, data);
}
template <class P, class T>
Status Call(std::string_view action, const P& params, T& target) {
  return DefaultClient().Call(action, params, target);
}
template <class P = NoParams>
Status Call(std::string_view action, const P& params = NoParams{}) {
  return DefaultClient().Call(action, params);
}

}  // namespace panel::agent

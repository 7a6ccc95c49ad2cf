#pragma once
// Errors are values: a German text meant for the user that travels unchanged
// from the agent through the web panel to the browser, and a kind that says
// what sort of failure it is. The kind travels with the text over the agent
// socket, so the web panel picks the HTTP status from it and never from the
// wording.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace panel {

enum class ErrorKind {
  Invalid,      // the request or its input is wrong (the default)
  NotFound,     // what was named does not exist
  Unavailable,  // a peer (the agent, a download server, the vendor) did not answer usably
  Denied,       // not allowed for this caller
  Internal,     // a fault of this program or the machine under it
};

// Wire names of the kinds: "invalid", "not_found", "unavailable", "denied",
// "internal".
std::string_view KindName(ErrorKind k);
// The kind of a wire name; an unknown or empty name reads as Invalid, so an
// older peer that sends no kind behaves as before.
ErrorKind KindFromName(std::string_view name);

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Invalid;
  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Invalid) : text(std::move(t)), kind(k) {}
  const std::string& what() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}

// The same error with another kind (a caller that knows better, e.g. a
// missing file that means "no such server").
inline std::unexpected<Error> Rekind(Error e, ErrorKind kind) {
  e.kind = kind;
  return std::unexpected<Error>(std::move(e));
}

inline Status Ok() { return {}; }

}  // namespace panel

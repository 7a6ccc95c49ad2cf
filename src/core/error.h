#pragma once
// Errors are values: a German text meant for the user that travels unchanged
// from the agent through the web panel to the browser.
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace panel {

struct Error {
  std::string text;
  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& what() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

}  // namespace panel

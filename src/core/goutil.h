#pragma once
// Small helpers whose behaviour the system's texts and files depend on:
// quoting, host/port splitting and path cleaning with the usual semantics of
// the Go standard library, which peers and stored files were written with.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace panel::go {

// Go's %q: double-quoted, backslash escapes, non-printable runes as \x, \u or \U.
std::string Quote(std::string_view s);

// strings.TrimSpace (ASCII and Unicode white space at both ends).
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split at runs of white space
bool HasPrefix(std::string_view s, std::string_view p);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLower(std::string_view s);  // ASCII

// net.SplitHostPort / net.JoinHostPort.
struct HostPort {
  std::string host, port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// path.Clean, path.Join, path.Base, path.Dir (slash-separated).
std::string CleanPath(std::string_view p);
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string Base(std::string_view p);
std::string Dir(std::string_view p);

}  // namespace panel::go

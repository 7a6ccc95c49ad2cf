#pragma once
// Process log on standard error. Every line starts with the local time as
// "2006/01/02 15:04:05 "; one line is written with one call, so lines of
// concurrent tasks never interleave.
#include <string_view>

#include <fmt/format.h>

namespace panel {

void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace panel

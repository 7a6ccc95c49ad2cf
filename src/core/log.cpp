/*
 * Prefixes each log line with the local time, adds a missing newline and hands the whole line to
 * standard error in one write.
 */
#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "core/fd.h"

namespace panel {

void LogLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  (void)WriteAll(2, line);
}

}  // namespace panel

#pragma once
// Read-only access to the machine's files for the system actions: every read
// is bounded, so a huge or endless file (a FIFO, /dev/zero behind a link)
// cannot stall an action or exhaust the agent's memory.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace panel::system {

// Reads to the end or up to limit bytes; nullopt when it cannot be opened or
// is not a regular file.
std::optional<std::string> readText(const std::string& path, size_t limit = 1 << 20);
// Matches of a shell-wildcard pattern in name order; a pattern without
// wildcards matches the file if it exists.
std::vector<std::string> globFiles(const std::string& pattern);
// The target of a symbolic link; nullopt when path is not a link.
std::optional<std::string> readLink(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace panel::system

#pragma once
// Reading the machine for the system actions, over the machine seam: every
// read is bounded and refuses what is no regular file, so a huge or endless
// file (a FIFO, /dev/zero behind a link) cannot stall an action or exhaust
// the agent's memory.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/machine.h"

namespace panel::system {

// The first limit bytes of a regular file; nullopt when there is none.
std::optional<std::string> readText(agent::Machine& m, const std::string& path, size_t limit = 1 << 20);
// Matches of a shell-wildcard pattern (wildcards in the last part only; a
// leading dot must be matched by a dot), existing ones in name order. A
// pattern without wildcards matches the file if it exists.
std::vector<std::string> globFiles(agent::Machine& m, const std::string& pattern);
// The target of a symbolic link; nullopt when path is not a link.
std::optional<std::string> readLink(agent::Machine& m, const std::string& path);
// Whether something is at path, following links (a dangling link is nothing).
bool fileExists(agent::Machine& m, const std::string& path);

}  // namespace panel::system

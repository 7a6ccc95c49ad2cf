#pragma once
// Safe access for the root agent to files inside a game server's directory.
// The directory belongs to the game's own user, who may replace any file in
// it by a symbolic link, a FIFO or a device; the agent must then neither read
// a file elsewhere on the machine nor block.
#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"

namespace panel::game::agent {

// Opens base/parts[0]/…/parts[n-1] read-only: no component below base may be
// a symbolic link and the file must be a regular file. Returns the descriptor
// (close-on-exec) or -1.
int openServerFile(const std::string& base, const std::vector<std::string>& parts);

// Reads at most limit bytes of such a file.
Result<std::string> readServerFile(const std::string& base, const std::vector<std::string>& parts,
                                   size_t limit);

}  // namespace panel::game::agent

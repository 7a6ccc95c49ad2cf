#pragma once
// Reading and replacing the small files the panel edits in a game server's
// folder (server.properties, whitelist.json, ops.json, the ban lists,
// usercache.json). The folder belongs to the game's user, who may have put a
// link, a FIFO, a device or a huge file in any name's place; root neither
// follows nor waits on any of them, and what it reads is bounded.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel::game::agent {

// The file name in the folder dir, read without following a link and only
// when it is a regular file with one name (no hard link to a file elsewhere)
// of at most limit bytes. nullopt when it does not
// exist; an error (German, naming the file) for anything else in its place,
// a larger file or a failed read.
Result<std::optional<std::string>> readUserFile(const std::string& dir, const std::string& name, size_t limit);

// Replaces name in dir with data atomically: a fresh temporary file made in
// the folder opened without following links (never through anything placed
// there), given the folder's owner and the old file's permissions (0640 for
// a new one), flushed, renamed over name, and the folder flushed. Readers see
// the old or the new file, never a part; a link in name's place is replaced,
// not followed.
Status writeUserFile(const std::string& dir, const std::string& name, std::string_view data);

}  // namespace panel::game::agent

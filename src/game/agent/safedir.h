#pragma once
// Writing below a target folder as root without ever leaving it: shared by
// the unpackers of images, Java runtimes and backups. Every component below
// the target is opened without following links, so a link already in the
// folder (a game user may plant one) cannot redirect a write.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"

namespace panel::game::agent {

using panel::Fd;

// Whom new entries are given to; unset (the default) leaves them to the
// writer (root).
struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  bool set() const { return uid != static_cast<uid_t>(-1); }
};

// "unsicherer Pfad im Archiv: <name>"
std::string unsafePath(std::string_view name);

// Opens the folder parts[0]/…/parts[n-1] below the folder descriptor root
// (whose path is target, for messages), making missing ones with mode, one
// component at a time and never through a link; a link on the way fails with
// unsafePath(name). A folder it makes is given to owner (on its own
// descriptor, never by name).
Result<Fd> openDirBelow(int root, const std::string& target, const std::vector<std::string>& parts, size_t n,
                        std::string_view name, mode_t mode = 0750, const Owner& owner = {});

// Writes the bytes that read delivers to dir/base through a fresh temporary
// name, renamed over base only after the last byte was written. read(buf,
// cap) returns the bytes delivered (0 = end) or an error; writing stops with
// an error once more than room bytes arrived (tooBig is that error's text).
// Returns the bytes written. The file is given to owner before the rename.
Result<uint64_t> writeBelow(int dir, const std::string& base, const std::string& fullPath, mode_t mode,
                            uint64_t room, const std::string& tooBig,
                            const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                            const Owner& owner = {});

}  // namespace panel::game::agent

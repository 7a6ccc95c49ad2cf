#pragma once
// File-system helpers shared by the modules.
#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace panel {

// strerror text of err ("permission denied" style, as the C library words it).
std::string ErrnoText(int err);

// Creates dir and its missing parents with mode; existing ones keep theirs.
// Errors read "mkdir <dir>: <reason>".
Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace panel

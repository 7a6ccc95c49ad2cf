#pragma once
// File-system helpers shared by the modules.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel {

// strerror text of err ("permission denied" style, as the C library words it).
std::string ErrnoText(int err);

// Creates dir and its missing parents with mode; existing ones keep theirs.
// Errors read "mkdir <dir>: <reason>".
Status MkdirAll(const std::string& dir, mode_t mode);

// Writes text beside path ("<path>.tmp", made afresh with mode, never through
// a link someone placed there), flushes it, renames it over path and flushes
// the directory: a crash, a kill or a power cut at any moment leaves either
// the previous or the new complete file. Errors read "<name> kann nicht
// gespeichert werden: <reason>".
Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode);

// Reads at most limit bytes of the file (kernel files too, whose size reads
// as 0). The error carries the system's reason.
Result<std::string> ReadFileLimit(const std::string& path, size_t limit);

}  // namespace panel

#pragma once
// File-system helpers shared by the modules: one of each, with one set of
// rules, so every module makes folders, replaces files and finds programs the
// same way.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel {

// Thread-safe strerror text of err ("permission denied" style, as the C
// library words it).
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
// Replaces path atomically: the data goes to "<path>.tmp-redazedivu" (made
// afresh; whatever stood at that name, a link included, is removed first and
// never followed), is flushed to disk and renamed over path. Parents are
// created with 0755; mode applies to the new file. A reader therefore sees
// the old or the new complete file, never a part. Errors read
// "open|write|rename <file>: <reason>".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The program prog as the agent would start it. A name holding a slash is
// used as given; otherwise only absolute entries of PATH are searched (the
// root agent never runs a program found relative to its working directory)
// for a regular file with an execute bit. Errors read
// `exec: "<prog>": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& prog);

}  // namespace panel

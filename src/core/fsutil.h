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
// Errors read "mkdir <dir>: <reason>", naming the folder that failed.
Status MkdirAll(const std::string& dir, mode_t mode);
// The same for callers that word the failure themselves: 0, or the errno
// (ENOTDIR for something other than a folder in the way) with *failed set to
// the folder that could not be made.
int MkdirAllErrno(const std::string& dir, mode_t mode, std::string* failed);

// The two forms of the one atomic replacement of a file: the data is written
// beside path (made afresh with exactly mode, never through a link someone
// placed there), flushed, renamed over path, and the directory is flushed: a
// crash, a kill or a power cut at any moment leaves either the previous or
// the new complete file.
//
// ReplaceFile: the temporary file is "<path>.tmp"; errors read "<name> kann
// nicht gespeichert werden: <reason>" (the panel's own state files).
Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode);

// Reads at most limit bytes of the file (kernel files too, whose size reads
// as 0). The error carries the system's reason.
Result<std::string> ReadFileLimit(const std::string& path, size_t limit);
// Reads from fd until its end or limit bytes; fd stays open. The error is the
// system's reason.
Result<std::string> ReadFdLimit(int fd, size_t limit);
// WriteFileAtomic: the temporary file is "<path>.tmp-redazedivu" and missing
// parents are made with 0755 (files the agent places on the machine); errors
// read "open <tmp>: <reason>", "write <tmp>: …", "rename <tmp> <path>: …".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The program prog as the agent would start it. A name holding a slash is
// used as given; otherwise only absolute entries of PATH are searched (the
// root agent never runs a program found relative to its working directory)
// for a regular file with an execute bit. Errors read
// `exec: "<prog>": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& prog);

// Checks a folder that this process alone may change: a real folder (not a
// link), owned by the process's effective user and writable by neither its
// group nor others. Anyone else who could write there could swap a file the
// process creates in it for a link or a socket of their own. The error names
// the folder and what is wrong.
Status CheckPrivateDir(const std::string& dir);

}  // namespace panel

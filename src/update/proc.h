#pragma once
// Starting the installer's helper programs (the package's hook, systemctl)
// through the core's process runner, outside the agent: the installer runs as
// its own root process.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace panel::update {

// Most bytes of output RunProgram keeps.
inline constexpr size_t kCaptureMax = 1 << 20;

// Runs argv[0] (an absolute path or a name found on PATH's absolute entries)
// with the current environment plus extra NAME=value entries (later ones
// replace earlier ones of the same name). With capture null, standard output
// and error are inherited; otherwise both are collected into *capture (at
// most kCaptureMax bytes). An exit status other than 0 or an ending signal is
// an error worded "exit status 3" or "signal: killed"; a program that cannot
// be started gives the reason.
Status RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  std::string* capture);

// The owner a copied file gets.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Copies src over dst through a new file of its own beside dst (made
// exclusively under a fresh name, mode and owner applied on the open file,
// flushed to disk) and a final rename, so readers see the old or the new
// file, never a part. src must be a regular file: a link is not followed and
// a pipe is never waited on ("<src> ist keine normale Datei"); a src that does
// not exist is an error of kind NotFound. dst, when it is a link, is replaced,
// not followed.
Status CopyFile(const std::string& src, const std::string& dst, unsigned mode,
                std::optional<FileOwner> owner = std::nullopt);

}  // namespace panel::update

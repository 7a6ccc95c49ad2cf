/*
 * Opens a file below a server's folder one component at a time from the previous folder's
 * descriptor, with O_NOFOLLOW on each name below base, and keeps it only when fstat shows a
 * regular file. O_NONBLOCK keeps the open from hanging on a FIFO. readServerFile adds a byte
 * limit.
 */
#include "game/agent/serverfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.h"
#include "core/fsutil.h"

namespace panel::game::agent {

int openServerFile(const std::string& base, const std::vector<std::string>& parts) {
  if (parts.empty()) return -1;
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    dir.reset(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return -1;
  }
  Fd fd(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return fd.release();
}

Result<std::string> readServerFile(const std::string& base, const std::vector<std::string>& parts,
                                   size_t limit) {
  Fd fd(openServerFile(base, parts));
  if (!fd) return Fail("Datei nicht lesbar");
  return ReadFdLimit(fd.fd, limit);
}

}  // namespace panel::game::agent

/*
 * Fd::reset closes any descriptor it owns before taking the new one; WriteAll calls write until
 * every byte is out.
 */
#include "core/fd.h"

#include <unistd.h>

#include <cerrno>

namespace panel {

void Fd::reset(int f) {
  if (fd >= 0) ::close(fd);
  fd = f;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A zero-byte write counts as EIO, so the loop cannot spin forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace panel

#include "game/agent/serverfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil.h"

namespace panel::game::agent {

int openServerFile(const std::string& base, const std::vector<std::string>& parts) {
  if (parts.empty()) return -1;
  int dfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dfd);
    if (next < 0) return -1;
    dfd = next;
  }
  int fd = ::openat(dfd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(dfd);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<std::string> readServerFile(const std::string& base, const std::vector<std::string>& parts,
                                   size_t limit) {
  int fd = openServerFile(base, parts);
  if (fd < 0) return Fail("Datei nicht lesbar");
  auto out = ReadFdLimit(fd, limit);
  ::close(fd);
  return out;
}

}  // namespace panel::game::agent

#include "core/fsutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/goutil.h"

namespace panel {

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("mkdir {}: {}", dir, ErrnoText(ENOTDIR));
  }
  std::string parent = go::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", dir, ErrnoText(errno));
  return {};
}

}  // namespace panel

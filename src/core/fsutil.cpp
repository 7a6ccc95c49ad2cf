#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/goutil.h"
#include "core/identity.h"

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

namespace {

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoText(err));
  return {};
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto fail = [&](const std::string& what) {
    return Failf("{} kann nicht gespeichert werden: {}", go::Base(path), what);
  };
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(ErrnoText(errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(ErrnoText(errno));
  Status st = writeAll(fd, text);
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoText(errno));
  if (::close(fd) != 0 && st) st = Fail(ErrnoText(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(st.error().text);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(ErrnoText(err));
  }
  if (auto s = syncDir(go::Dir(path)); !s) return fail(s.error().text);
  return {};
}

Result<std::string> ReadFileLimit(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoText(errno));
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = MkdirAll(go::Dir(path), 0755); !st) return st;
  std::string tmp = path + ".tmp-" + Slug;
  // The temporary name is predictable and may sit in a directory another user
  // can write to: never follow or reuse whatever is already there.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Failf("open {}: {}", tmp, ErrnoText(errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Failf("write {}: {}", tmp, ErrnoText(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  int synced = ::fsync(fd) == 0 ? 0 : errno;
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (synced != 0 || closed != 0) {
    ::unlink(tmp.c_str());
    return Failf("write {}: {}", tmp, ErrnoText(synced != 0 ? synced : closed));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {} {}: {}", tmp, path, ErrnoText(err));
  }
  return {};
}

namespace {
bool isExecutable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

Result<std::string> LookPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) {
    if (isExecutable(prog)) return prog;
    int err = ::access(prog.c_str(), F_OK) == 0 ? EACCES : ENOENT;
    return Failf("exec: {}: {}", go::Quote(prog), ErrnoText(err));
  }
  if (!prog.empty()) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : go::Split(path ? path : "", ":")) {
      if (!dir.starts_with("/")) continue;
      std::string cand = dir + "/" + prog;
      if (isExecutable(cand)) return cand;
    }
  }
  return Failf("exec: {}: executable file not found in $PATH", go::Quote(prog));
}

}  // namespace panel

#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/fd.h"
#include "core/goutil.h"
#include "core/identity.h"

namespace panel {

std::string ErrnoText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

int MkdirAllErrno(const std::string& dir, mode_t mode, std::string* failed) {
  if (dir.empty()) return 0;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (failed) *failed = dir;
    return ENOTDIR;
  }
  std::string parent = go::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (int err = MkdirAllErrno(parent, mode, failed); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    if (failed) *failed = dir;
    return errno;
  }
  return 0;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string failed;
  if (int err = MkdirAllErrno(dir, mode, &failed); err != 0) return Failf("mkdir {}: {}", failed, ErrnoText(err));
  return {};
}

namespace {

// Why an atomic replacement failed: the step, the file it was done to and the
// system's reason.
struct replaceFailure {
  std::string what;  // "open <tmp>", "write <tmp>", "rename <tmp> <path>", "sync <dir>"
  int err = 0;
};

// The one atomic replacement of a file: the data goes to path + suffix (made
// afresh with exactly mode; whatever stood at that name, a link included, is
// removed first and never followed), is flushed to disk, renamed over path,
// and the directory is flushed. A crash, a kill or a power cut at any moment
// leaves either the previous or the new complete file.
std::optional<replaceFailure> replaceAtomically(const std::string& path, std::string_view data, mode_t mode,
                                                std::string_view suffix) {
  std::string tmp = path + std::string(suffix);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return replaceFailure{"open " + tmp, errno};
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return replaceFailure{"open " + tmp, errno};
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;  // exactly mode, whatever the umask
  if (err == 0) err = WriteAll(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return replaceFailure{"write " + tmp, err};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return replaceFailure{"rename " + tmp + " " + path, err};
  }
  std::string dir = go::Dir(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return replaceFailure{"sync " + dir, errno};
  err = ::fsync(dfd.fd) == 0 ? 0 : errno;
  if (err != 0) return replaceFailure{"sync " + dir, err};
  return std::nullopt;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode) {
  if (auto f = replaceAtomically(path, text, mode, ".tmp"))
    return Failf("{} kann nicht gespeichert werden: {}", go::Base(path), ErrnoText(f->err));
  return {};
}

Result<std::string> ReadFileLimit(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return Fail(ErrnoText(errno));
  return ReadFdLimit(fd.fd, limit);
}

Result<std::string> ReadFdLimit(int fd, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (auto st = MkdirAll(go::Dir(path), 0755); !st) return st;
  if (auto f = replaceAtomically(path, data, mode, std::string(".tmp-") + Slug))
    return Failf("{}: {}", f->what, ErrnoText(f->err));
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

Status CheckPrivateDir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Failf("{}: {}", dir, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} ist kein Verzeichnis", dir);
  if (st.st_uid != ::geteuid()) return Failf("{} gehört nicht uid {} (sondern uid {})", dir, ::geteuid(), st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failf("{} ist für Gruppe oder andere beschreibbar (Modus {:04o})", dir, st.st_mode & 07777);
  }
  return {};
}

}  // namespace panel

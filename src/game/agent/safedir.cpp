/*
 * Writes below a target folder as root. openDirBelow walks and creates the folders one component
 * at a time from a folder descriptor, and writeBelow fills a file in the descriptor it returns
 * through a temporary name that is then renamed into place. Both work only through descriptors and
 * the *at calls, so a name replaced by someone else between steps cannot move the write elsewhere.
 */
#include "game/agent/safedir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd.h"
#include "core/fsutil.h"

namespace panel::game::agent {
namespace {
// The size of the buffer writeBelow offers read on each call, and so the most one call can
// deliver.
constexpr size_t kCopyChunk = 64 * 1024;
}  // namespace

std::string unsafePath(std::string_view name) { return "unsicherer Pfad im Archiv: " + std::string(name); }

Result<Fd> openDirBelow(int root, const std::string& target, const std::vector<std::string>& parts, size_t n,
                        std::string_view name, mode_t mode, const Owner& owner) {
  // The walk works on a duplicate, so replacing cur never closes the caller's root.
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.fd < 0) return Fail("dup: " + ErrnoText(errno));
  std::string path = target;
  for (size_t k = 0; k < n; ++k) {
    path += "/" + parts[k];
    // An existing folder (EEXIST) is opened like a new one; made records whether this call created
    // it.
    bool made = ::mkdirat(cur.fd, parts[k].c_str(), mode) == 0;
    if (!made && errno != EEXIST) return Fail("mkdir " + path + ": " + ErrnoText(errno));
    // O_NOFOLLOW makes openat fail on a link. The fstatat then tells a planted link, reported as
    // an unsafe path, apart from other errors, whose errno is saved first.
    int next = ::openat(cur.fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st{};
      if (::fstatat(cur.fd, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return Fail(unsafePath(name));
      }
      return Fail("open " + path + ": " + ErrnoText(err));
    }
    cur = Fd(next);
    // Only a folder this call made (still the writer's own) changes hands.
    struct stat st{};
    if (made && owner.set() && ::fstat(cur.fd, &st) == 0 && st.st_uid == ::geteuid()) {
      (void)::fchown(cur.fd, owner.uid, owner.gid);
    }
  }
  return cur;
}

Result<uint64_t> writeBelow(int dir, const std::string& base, const std::string& fullPath, mode_t mode,
                            uint64_t room, const std::string& tooBig,
                            const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                            const Owner& owner) {
  std::string tmp;
  Fd out;
  // O_EXCL never opens an existing file or link, so names are tried until one is free; past
  // attempt 100, EEXIST also fails.
  for (int attempt = 0; out.fd < 0; ++attempt) {
    tmp = ".part-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    out = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0 && (errno != EEXIST || attempt > 100)) return Fail("open " + fullPath + ": " + ErrnoText(errno));
  }
  // Closes and deletes the temporary file, so a failed write never leaves a partial file behind.
  auto drop = [&](std::string err) -> Result<uint64_t> {
    out.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(std::move(err));
  };
  std::vector<char> buf(kCopyChunk);
  uint64_t got = 0;
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return drop(n.error().text);
    if (*n == 0) break;
    got += *n;
    // The count is checked before writing, so no more than room bytes reach the file.
    if (got > room) return drop(tooBig);
    if (int err = WriteAll(out.fd, std::string_view(buf.data(), *n)); err != 0) {
      return drop("write " + fullPath + ": " + ErrnoText(err));
    }
  }
  if (owner.set() && ::fchown(out.fd, owner.uid, owner.gid) != 0) return drop("chown " + fullPath + ": " + ErrnoText(errno));
  ::fchmod(out.fd, mode);  // the umask must not narrow the mode asked for
  // The descriptor is taken out of Fd so that close's error can be checked without Fd closing it
  // again.
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail("close " + fullPath + ": " + ErrnoText(errno));
  }
  // The rename stays within dir, so base is replaced in one step by the complete file.
  if (::renameat(dir, tmp.c_str(), dir, base.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail("rename " + fullPath + ": " + ErrnoText(err));
  }
  return got;
}

}  // namespace panel::game::agent

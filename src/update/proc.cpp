/*
 * Runs helper programs through the core process runner and copies files into place through a fresh
 * temporary file beside the target. RunProgram turns its capture pointer into process options:
 * with a buffer, output is kept up to kCaptureMax bytes, and without one it is inherited. CopyFile
 * opens the source without following links and checks that it is a regular file. It then streams
 * the source into a mkostemp file, applies mode and owner, syncs, closes and renames. Any failure
 * after the temporary exists removes it.
 */
#include "update/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/process.h"

namespace panel::update {

Status RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  std::string* capture) {
  ProcessOptions o;
  o.env = extra_env;
  if (capture) {
    o.keep_max = kCaptureMax;
  } else {
    o.output = ProcessOptions::Output::Inherit;
  }
  ProcessResult r = RunProcess(argv, o);
  // The output is appended even when the run failed, so the caller still sees what the program
  // printed before the error.
  if (capture) capture->append(r.output);
  if (!r.error.empty()) return Fail(r.error);
  return {};
}

Status CopyFile(const std::string& src, const std::string& dst, unsigned mode, std::optional<FileOwner> owner) {
  // With O_NOFOLLOW a symlink fails with ELOOP, and O_NONBLOCK keeps the open from waiting on a
  // FIFO, which the fstat check then rejects.
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) {
    int err = errno;
    if (err == ELOOP) return Failf("{} ist keine normale Datei", src);
    return Failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Invalid, "open {}: {}", src, ErrnoText(err));
  }
  struct stat sb{};
  if (::fstat(in.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return Failf("{} ist keine normale Datei", src);
  // mkostemp rewrites the six X characters in place, so tmp then holds the real name that unlink
  // and rename use.
  std::string tmp = dst + ".XXXXXX";
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return Failf("open {}: {}", tmp, ErrnoText(errno));
  // Removes the temporary before reporting, so no half-written file is left beside dst.
  auto fail = [&](const char* what, int err) {
    ::unlink(tmp.c_str());
    return Failf("{} {}: {}", what, tmp, ErrnoText(err));
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    if (int err = WriteAll(out.fd, std::string_view(buf, static_cast<size_t>(n))); err != 0) return fail("write", err);
  }
  if (::fchmod(out.fd, mode) != 0) return fail("chmod", errno);
  if (owner && ::fchown(out.fd, owner->uid, owner->gid) != 0) return fail("chown", errno);
  if (::fsync(out.fd) != 0) return fail("sync", errno);
  // The result of close is checked because a delayed write error can show up only there.
  if (::close(out.release()) != 0) return fail("close", errno);
  // The temporary sits in dst's directory, so this rename replaces dst in one step on the same
  // file system.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", dst, ErrnoText(err));
  }
  return {};
}

}  // namespace panel::update

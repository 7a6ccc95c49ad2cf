#include "update/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  if (capture) capture->append(r.output);
  if (!r.error.empty()) return Fail(r.error);
  return {};
}

Status CopyFile(const std::string& src, const std::string& dst, unsigned mode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Failf("open {}: {}", src, ErrnoText(errno));
  std::string tmp = dst + ".new";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return Failf("open {}: {}", tmp, ErrnoText(errno));
  auto fail = [&](const char* what, int err) { return Failf("{} {}: {}", what, tmp, ErrnoText(err)); };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    if (int err = WriteAll(out.fd, std::string_view(buf, static_cast<size_t>(n))); err != 0) return fail("write", err);
  }
  // The mode of an older ".new" left behind is not trusted.
  if (::fchmod(out.fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(out.fd) != 0) return fail("sync", errno);
  if (::close(out.release()) != 0) return Failf("close {}: {}", tmp, ErrnoText(errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Failf("rename {}: {}", dst, ErrnoText(errno));
  return {};
}

}  // namespace panel::update

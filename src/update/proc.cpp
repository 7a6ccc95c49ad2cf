#include "update/proc.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "core/fsutil.h"

extern char** environ;

namespace panel::update {

namespace {

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> at;
  auto put = [&](const std::string& kv) {
    std::string name = kv.substr(0, kv.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = kv;
    } else {
      at[name] = out.size();
      out.push_back(kv);
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : extra) put(kv);
  return out;
}

std::string signalName(int sig) {
  std::string s = strsignal(sig) ? strsignal(sig) : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

Status RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  std::string* capture) {
  if (argv.empty()) return Fail("kein Programm angegeben");
  std::vector<std::string> env = mergedEnv(extra_env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (capture) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  }
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (capture) ::close(fds[1]);
  if (rc != 0) {
    if (capture) ::close(fds[0]);
    return Failf("fork/exec {}: {}", argv[0], ErrnoText(rc));
  }
  if (capture) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (capture->size() < (1 << 20)) capture->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Failf("wait {}: {}", argv[0], ErrnoText(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return Fail("signal: " + signalName(WTERMSIG(status)));
  return Failf("exit status {}", WEXITSTATUS(status));
}

Status CopyFile(const std::string& src, const std::string& dst, unsigned mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failf("open {}: {}", src, ErrnoText(errno));
  std::string tmp = dst + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Failf("open {}: {}", tmp, ErrnoText(err));
  }
  auto fail = [&](const char* what, int err) {
    ::close(in);
    ::close(out);
    return Failf("{} {}: {}", what, tmp, ErrnoText(err));
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", errno);
      done += w;
    }
  }
  // The mode of an older ".new" left behind is not trusted.
  if (::fchmod(out, mode) != 0) return fail("chmod", errno);
  if (::fsync(out) != 0) return fail("sync", errno);
  ::close(in);
  if (::close(out) != 0) return Failf("close {}: {}", tmp, ErrnoText(errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return Failf("rename {}: {}", dst, ErrnoText(errno));
  return {};
}

}  // namespace panel::update

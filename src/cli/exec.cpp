#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/commands.h"
#include "core/fsutil.h"

namespace panel::cli {

Result<int> runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("kein Programm angegeben");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  // Found the agent's way (absolute PATH entries only); a program that is not
  // there ends as an exec failure would.
  auto prog = LookPath(argv[0]);
  if (!prog) return 127;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Failf("/dev/null: {}", ErrnoText(errno));

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(devnull);
    return Failf("{} kann nicht gestartet werden: {}", argv[0], ErrnoText(err));
  }
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd)
      if (::dup2(devnull, fd) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execv(prog->c_str(), args.data());
    ::_exit(127);
  }
  ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("{}: {}", argv[0], ErrnoText(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace panel::cli

/*
 * Starts one program with posix_spawn and waits for it, optionally capturing its output through a
 * pipe. RunProcess finds the program, builds the environment and argument arrays, sets descriptors
 * and signal attributes, and spawns. It then either hands the pipe to collect or waits with
 * waitpid itself. Both paths enforce the limit with SIGKILL and leave the wait status in
 * ProcessResult, which ExitText and ExitCode turn into text and a number.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/fsutil.h"

extern char** environ;

namespace panel {

namespace {

// After the program itself has ended, output still buffered in the pipe is
// read; a descendant that keeps the pipe open longer than this is not waited
// for.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Reads the pipe until its end, the limit or the drain time after the
// program's end, whichever comes first; reaps the program.
void collect(pid_t pid, int fd, const ProcessOptions& o, ProcessResult& res) {
  using clock = std::chrono::steady_clock;
  // With no limit, the deadline never arrives, so only EOF or the drain time end the loop.
  const auto deadline = o.limit.count() > 0 ? clock::now() + o.limit : clock::time_point::max();
  auto drain_until = clock::time_point::max();
  bool killed = false, reaped = false;
  char buf[16384];
  for (;;) {
    auto now = clock::now();
    if (!killed && !reaped && now >= deadline) {
      ::kill(o.own_group ? -pid : pid, SIGKILL);
      killed = true;
      drain_until = now + kDrainAfterExit;
    }
    if (now >= drain_until) break;
    auto until = std::min(drain_until, deadline);
    if (killed || reaped) until = drain_until;
    int64_t wait_ms = 200;
    if (until != clock::time_point::max()) {
      // Each poll waits at most 200 ms. The +1 covers the millisecond cut off by truncation: with
      // 150.4 ms left it waits 151 ms rather than waking just before the deadline.
      wait_ms = std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 200);
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait_ms));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        std::string_view piece(buf, static_cast<size_t>(r));
        // Only the first keep_max bytes are kept. With keep_max 5, 3 bytes kept and a 10-byte
        // piece, 2 more are appended, while on_output still sees all 10.
        if (res.output.size() < o.keep_max) res.output.append(piece.substr(0, o.keep_max - res.output.size()));
        if (o.on_output) o.on_output(piece);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
      continue;
    }
    // Quiet pipe: the program may have ended while a descendant still holds
    // the pipe open.
    if (!reaped && ::waitpid(pid, &res.wait_status, WNOHANG) == pid) {
      reaped = true;
      if (drain_until == clock::time_point::max()) drain_until = clock::now() + kDrainAfterExit;
    }
  }
  // The loop can end before the reap, on EOF or a poll error, so the program is waited for here
  // without a limit.
  if (!reaped) {
    while (::waitpid(pid, &res.wait_status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int ProcessResult::ExitCode() const {
  // SIGKILL (9) gives 137. Any other status gives 255.
  if (!started) return 127;
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  auto add = [&](const std::string& kv) {
    std::string name = kv.substr(0, kv.find('='));
    if (auto it = index.find(name); it != index.end()) {
      // A repeated name keeps its first position but takes the later value, so extra overrides the
      // environment in place. Text without '=' counts whole as the name.
      out[it->second] = kv;
    } else {
      index[name] = out.size();
      out.push_back(kv);
    }
  };
  for (char** e = environ; e && *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  return out;
}

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const char* name = strsignal(WTERMSIG(wait_status));
    std::string s = name ? name : fmt::format("signal {}", WTERMSIG(wait_status));
    // The C library's description is lowercased, which turns "Killed" into "killed".
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return fmt::format("wait status {}", wait_status);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& o) {
  ProcessResult res;
  if (argv.empty()) {
    res.error = "kein Programm angegeben";
    return res;
  }
  auto path = LookPath(argv[0]);
  if (!path) {
    res.error = path.error().text;
    return res;
  }
  const bool capture = o.output == ProcessOptions::Output::Capture;
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) {
    res.error = "pipe: " + ErrnoText(errno);
    return res;
  }

  std::vector<std::string> env = MergedEnv(o.env);
  // The copies give the non-const char pointers that posix_spawn takes. env and args must outlive
  // the spawn, because envp and cargv point into them.
  std::vector<std::string> args = argv;
  std::vector<char*> envp, cargv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    // dup2 onto 1 and 2 yields descriptors without close-on-exec, so they survive the exec while
    // the pipe's originals do not.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else if (o.output == ProcessOptions::Output::Discard) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Standard error becomes a copy of the /dev/null just opened on 1. Inherit adds no action and
    // keeps ours.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // No descriptor of ours (sockets, job logs) reaches the program, even one
  // opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.own_group) {
    // Group 0 makes the child lead a new group whose id is its pid, which is what kill(-pid)
    // reaches.
    posix_spawnattr_setpgroup(&at, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&at, flags);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &at, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // Our write end must be closed, or the reader would never see EOF.
  if (capture) ::close(fds[1]);
  if (rc != 0) {
    if (capture) ::close(fds[0]);
    res.error = fmt::format("fork/exec {}: {}", *path, ErrnoText(rc));
    return res;
  }
  res.started = true;
  if (capture) {
    collect(pid, fds[0], o, res);
    ::close(fds[0]);
  } else {
    // Without a pipe to watch, the limit is checked while waiting.
    using clock = std::chrono::steady_clock;
    const auto deadline = o.limit.count() > 0 ? clock::now() + o.limit : clock::time_point::max();
    for (bool killed = false;;) {
      // Without a limit this call blocks. With one it checks every 20 ms using WNOHANG.
      pid_t r = ::waitpid(pid, &res.wait_status, o.limit.count() > 0 ? WNOHANG : 0);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) break;
      if (r == 0) {
        if (!killed && clock::now() >= deadline) {
          ::kill(o.own_group ? -pid : pid, SIGKILL);
          killed = true;
        }
        ::usleep(20000);
      }
    }
  }
  // Any non-zero exit or signal ending becomes the error, including a kill by the limit.
  if (!(WIFEXITED(res.wait_status) && WEXITSTATUS(res.wait_status) == 0)) res.error = ExitText(res.wait_status);
  return res;
}

}  // namespace panel

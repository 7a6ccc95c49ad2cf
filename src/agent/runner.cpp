#include "agent/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "agent/machine.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"

extern char** environ;

namespace panel::agent {

namespace {

std::atomic<int64_t> g_run_timeout_ms{0};

std::chrono::milliseconds runTimeout() {
  int64_t ms = g_run_timeout_ms.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kRunTimeout;
}

// After the program itself has ended, output still buffered in the pipe is
// read; a descendant that keeps the pipe open longer than this is not waited
// for.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// The agent's environment followed by the extra entries; a later entry
// replaces an earlier one of the same name.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  std::map<std::string, size_t> index;
  auto add = [&](const std::string& kv) {
    std::string name = kv.substr(0, kv.find('='));
    auto it = index.find(name);
    if (it != index.end()) {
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

std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = strsignal(WTERMSIG(status));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return fmt::format("wait status {}", status);
}

struct outcome {
  std::string output;  // raw stdout+stderr in the order written
  std::string error;   // empty on success
  bool started = false;
};

// Starts the program in a process group of its own with stdin on /dev/null
// and stdout+stderr on one pipe, copies output to w as it arrives, and kills
// the whole group when the limit passes.
outcome execute(Writer* w, const std::vector<std::string>& extra_env, const std::string& prog,
                const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  outcome oc;
  auto path = LookPath(prog);
  if (!path) {
    oc.error = path.error().text;
    return oc;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    oc.error = "pipe: " + ErrnoText(errno);
    return oc;
  }

  std::vector<std::string> env = buildEnv(extra_env);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = prog;
  argv.push_back(argv0.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // No descriptor of the agent (sockets, job logs) reaches the program, even
  // one opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    oc.error = fmt::format("fork/exec {}: {}", *path, ErrnoText(rc));
    return oc;
  }
  oc.started = true;

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  auto drain_until = clock::time_point::max();
  bool killed = false, reaped = false, eof = false;
  int status = 0;
  char buf[16384];
  while (!eof) {
    auto now = clock::now();
    if (!killed && !reaped && now >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      drain_until = now + kDrainAfterExit;
    }
    if (now >= drain_until) break;
    auto until = (killed || reaped) ? drain_until : deadline;
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait_ms, 200)));
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r > 0) {
        oc.output.append(buf, static_cast<size_t>(r));
        if (w) w->Write(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
      continue;
    }
    // Quiet pipe: the program may have ended while a descendant still holds
    // the pipe open.
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      if (drain_until == clock::time_point::max()) drain_until = clock::now() + kDrainAfterExit;
    }
  }
  ::close(fds[0]);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) oc.error = exitText(status);
  return oc;
}

std::string displayLine(const std::string& prog, const std::vector<std::string>& args) {
  std::string d = prog;
  d += ' ';
  d += go::Join(args, " ");
  return d;
}

}  // namespace

void SetRunTimeoutForTest(std::chrono::milliseconds limit) { g_run_timeout_ms.store(limit.count()); }

std::string lastLines(std::string_view text, size_t n) {
  auto parts = go::Split(text, "\n");
  if (parts.size() > n) parts.erase(parts.begin(), parts.end() - static_cast<ptrdiff_t>(n));
  return go::Join(parts, " | ");
}

namespace {

// Runs the program for real (no test-mode check) and words a failure.
Status runReal(Writer* w, const std::vector<std::string>& env, const std::string& prog,
               const std::vector<std::string>& args, std::string* out) {
  outcome oc = execute(w, env, prog, args, runTimeout());
  std::string text(go::TrimSpace(oc.output));
  if (oc.error.empty()) {
    if (out) *out = std::move(text);
    return {};
  }
  if (text.empty()) text = oc.error;
  if (out) *out = text;
  return Failf("{}: {}", prog, lastLines(text, 6));
}

}  // namespace

Status RunOut(Writer* w, const std::vector<std::string>& env, const std::string& prog,
              const std::vector<std::string>& args, std::string* out) {
  std::string display = displayLine(prog, args);
  if (w) w->Write("$ " + display + "\n");
  if (paths::DryRun()) {
    Logf("[test] {}", display);
    if (out) out->clear();
    return {};
  }
  return runReal(w, env, prog, args, out);
}

Result<std::string> RealMachine::Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                                     const std::vector<std::string>& args) {
  if (w) w->Write("$ " + displayLine(prog, args) + "\n");
  std::string out;
  if (auto st = runReal(w, env, prog, args, &out); !st) return std::unexpected(st.error());
  return out;
}

Status RealMachine::Query(std::chrono::milliseconds limit, const std::string& prog,
                          const std::vector<std::string>& args, std::string* out) {
  return agent::Query(limit, prog, args, out);
}

Result<std::string> Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                        const std::vector<std::string>& args) {
  std::string out;
  if (auto st = RunOut(w, env, prog, args, &out); !st) return std::unexpected(st.error());
  return out;
}

Status Query(std::chrono::milliseconds limit, const std::string& prog, const std::vector<std::string>& args,
             std::string* out) {
  outcome oc = execute(nullptr, {}, prog, args, limit);
  if (out) *out = std::string(go::TrimSpace(oc.output));
  if (!oc.error.empty()) return Fail(oc.error);
  return {};
}

}  // namespace panel::agent

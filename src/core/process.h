#pragma once
// The one way the system starts a program: an argv vector, never a shell; the
// program found on PATH the agent's way (absolute entries only); standard
// input on /dev/null; no descriptor of ours inherited beyond 0–2; signal mask
// and dispositions reset. The agent's command runner, the update installer
// and the command line are thin callers.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace panel {

struct ProcessOptions {
  // Extra NAME=value entries after the current environment; a later entry
  // replaces an earlier one of the same name.
  std::vector<std::string> env;
  // Where standard output and error go: one pipe read by us (Capture), our
  // own (Inherit) or /dev/null (Discard).
  enum class Output { Capture, Inherit, Discard } output = Output::Capture;
  // Capture: a live copy of every piece read, and at most this many bytes kept.
  std::function<void(std::string_view)> on_output;
  size_t keep_max = static_cast<size_t>(-1);
  // Zero for none. When it passes the program is killed with SIGKILL; with
  // own_group its whole process group, so no descendant outlives it.
  std::chrono::milliseconds limit{0};
  bool own_group = false;
};

struct ProcessResult {
  bool started = false;
  int wait_status = 0;  // as waitpid reports it
  std::string output;   // Capture: stdout and stderr in the order written
  // Empty when the program ran and exited with 0; otherwise why not:
  // the start failure ("exec: \"x\": executable file not found in $PATH",
  // "fork/exec /bin/x: …") or how it ended ("exit status 3", "signal: killed").
  std::string error;
  // The exit status, or 128 + the signal number that ended it; 127 when it
  // never started.
  int ExitCode() const;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& o = {});

// The current environment followed by extra (later names replace earlier).
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

// How a process ended, in Go's words: "exit status 3", "signal: killed".
std::string ExitText(int wait_status);

}  // namespace panel

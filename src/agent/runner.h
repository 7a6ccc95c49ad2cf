#pragma once
// Every program the agent starts goes through these helpers (RealMachine's Run
// and Query): an argv vector, never a shell; close-on-exec descriptors; a
// process group of its own that is killed as a whole on timeout. Test mode is
// the action's business: nothing here looks at it.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace panel::agent {

// Destination for live output (a job's log). Implementations guard themselves.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
  // How far long work has come: percent 0–100 (-1 for unknown) and a short
  // line for the user ("412 von 950 MB"). A job shows both in job.get and
  // job.list; other writers ignore them.
  virtual void Progress(int percent, std::string_view detail) {
    (void)percent;
    (void)detail;
  }
};

// Time limit of Run.
inline constexpr std::chrono::minutes kRunTimeout{30};
// Tests shrink the limit; zero restores kRunTimeout.
void SetRunTimeoutForTest(std::chrono::milliseconds limit);

// Runs prog with args (prog found through PATH). env: extra NAME=value entries
// added after the agent's own environment. Live output is copied to w (may be
// null) after a "$ " display line. Returns the combined stdout+stderr, trimmed.
// On failure the error is "<prog>: <last six lines joined by ' | '>".
Result<std::string> Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                        const std::vector<std::string>& args);

// Read-only program with a time limit; logs nothing. *out gets what was
// collected (trimmed) even when an error is returned.
Status Query(std::chrono::milliseconds limit, const std::string& prog, const std::vector<std::string>& args,
             std::string* out);

// The last n newline-separated pieces of text joined with " | ".
std::string lastLines(std::string_view text, size_t n);

}  // namespace panel::agent

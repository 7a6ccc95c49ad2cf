/*
 * Runs external programs for the agent through RunProcess, with an argv vector and a process group
 * of its own. Run writes a "$ " display line and live output to an optional Writer, under
 * runTimeout(). Query logs nothing and takes its limit from the caller. Both trim the combined
 * output. On failure Run returns "<prog>: " followed by the last six lines, or by the process
 * error when there was no output. Query returns the raw error and still hands back the output.
 */
#include "agent/runner.h"

#include <atomic>

#include "agent/machine.h"
#include "core/goutil.h"
#include "core/process.h"

namespace panel::agent {

namespace {

// Millisecond count, atomic so that a test's store and a running Run's load do not race.
std::atomic<int64_t> g_run_timeout_ms{0};

std::chrono::milliseconds runTimeout() {
  int64_t ms = g_run_timeout_ms.load();
  // Only a positive count overrides, so the 0 stored by SetRunTimeoutForTest(0) falls back to
  // kRunTimeout.
  if (ms > 0) return std::chrono::milliseconds(ms);
  return kRunTimeout;
}

// Starts the program in a process group of its own with stdout+stderr on one
// pipe, copies output to w as it arrives, and kills the whole group when the
// limit passes.
ProcessResult execute(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                      const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{prog};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.env = env;
  o.limit = limit;
  o.own_group = true;
  // The lambda captures the raw pointer, so w must outlive the call. With w null no callback is
  // set and output is only collected.
  if (w) o.on_output = [w](std::string_view piece) { w->Write(piece); };
  return RunProcess(argv, o);
}

// Display only: args are joined by single spaces without quoting, so {"a b", ""} shows as "tool a
// b " with a trailing space.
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
  // With 7 pieces and n = 6, only the first piece is dropped. Empty pieces count as lines.
  if (parts.size() > n) parts.erase(parts.begin(), parts.end() - static_cast<ptrdiff_t>(n));
  return go::Join(parts, " | ");
}

Result<std::string> Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                        const std::vector<std::string>& args) {
  if (w) w->Write("$ " + displayLine(prog, args) + "\n");
  ProcessResult oc = execute(w, env, prog, args, runTimeout());
  std::string text(go::TrimSpace(oc.output));
  if (oc.error.empty()) return text;
  // A silent failure still says why, e.g. "exit status 1" or "signal: killed".
  if (text.empty()) text = oc.error;
  return Failf("{}: {}", prog, lastLines(text, 6));
}

Result<std::string> RealMachine::Run(Writer* w, const std::vector<std::string>& env, const std::string& prog,
                                     const std::vector<std::string>& args) {
  return agent::Run(w, env, prog, args);
}

Status RealMachine::Query(std::chrono::milliseconds limit, const std::string& prog,
                          const std::vector<std::string>& args, std::string* out) {
  return agent::Query(limit, prog, args, out);
}

Status Query(std::chrono::milliseconds limit, const std::string& prog, const std::vector<std::string>& args,
             std::string* out) {
  ProcessResult oc = execute(nullptr, {}, prog, args, limit);
  // Set before the error check, so a caller gets partial output even on failure.
  if (out) *out = std::string(go::TrimSpace(oc.output));
  if (!oc.error.empty()) return Fail(oc.error);
  return {};
}

}  // namespace panel::agent

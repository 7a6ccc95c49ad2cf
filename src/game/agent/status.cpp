// Run state of game servers as systemd reports it.
#include <string.h>

#include <charconv>
#include <chrono>

#include "agent/machine.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "game/agent/backups.h"
#include "game/agent/crashwatch.h"
#include "game/agent/running.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

// systemctl show answers from systemd's memory; anything slower means a
// stuck manager, and a status list must not hang the panel's pages.
constexpr std::chrono::milliseconds kShowTimeout{15000};

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Applies one "Key=value" line of "systemctl show" to p; returns the key.
std::string_view applyLine(std::string_view line, UnitProps& p) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
  if (key == "ActiveState") {
    p.ActiveState = std::string(val);
  } else if (key == "SubState") {
    p.SubState = std::string(val);
  } else if (key == "Result") {
    p.Result = std::string(val);
  } else if (key == "ExecMainCode") {
    if (!parseDecimal(val, p.ExecMainCode)) p.ExecMainCode = 0;
  } else if (key == "ExecMainStatus") {
    if (!parseDecimal(val, p.ExecMainStatus)) p.ExecMainStatus = 0;
  } else if (key == "NRestarts") {
    if (!parseDecimal(val, p.NRestarts)) p.NRestarts = 0;
  } else if (key == "MemoryCurrent") {
    if (!parseDecimal(val, p.MemoryCurrent)) p.MemoryCurrent = 0;  // "[not set]"
  } else if (key == "ActiveEnterTimestamp" || key == "ExecMainExitTimestamp") {
    int64_t& sec = key == "ActiveEnterTimestamp" ? p.ActiveEnterSec : p.ExecMainExitSec;
    if (!val.empty() && val.front() == '@') val.remove_prefix(1);
    if (!parseDecimal(val, sec)) sec = 0;
  }
  return key;
}

// Lines of the cause shown with a crashed server's status.
constexpr int kCrashStatusLines = 3;
constexpr std::chrono::milliseconds kJournalTimeout{10000};

std::vector<std::string> showArgs() {
  std::vector<std::string> args;
  for (const auto& p : kStatusProps) args.insert(args.end(), {"-p", p});
  args.push_back("--timestamp=unix");
  return args;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

ServerStatus testStatus() {
  ServerStatus st;
  st.Active = "active";
  st.Memory = 1250000000;
  st.Since = Time::Unix(Time::Now().UnixSec() - 90 * 60).Format();
  return st;
}

}  // namespace

const std::vector<std::string> kStatusProps = {"ActiveState",    "SubState",      "Result",
                                               "ExecMainCode",   "ExecMainStatus", "MemoryCurrent",
                                               "ActiveEnterTimestamp", "ExecMainExitTimestamp", "NRestarts"};

std::string exitCause(const UnitProps& p) {
  // systemd sets this result when the kernel's OOM killer ended a process of
  // the unit; the signal alone (9) would not say why.
  if (p.Result == "oom-kill") return "vom Kernel wegen Speichermangels beendet (OOM-Kill)";
  if (p.ExecMainCode == 1) return fmt::format("beendet mit Exit-Code {}", p.ExecMainStatus);
  if (p.ExecMainCode == 2 || p.ExecMainCode == 3) {
    const char* abbrev = p.ExecMainStatus > 0 && p.ExecMainStatus < 65 ? sigabbrev_np(p.ExecMainStatus) : nullptr;
    if (abbrev) return fmt::format("beendet durch Signal {} (SIG{})", p.ExecMainStatus, abbrev);
    return fmt::format("beendet durch Signal {}", p.ExecMainStatus);
  }
  return "Start fehlgeschlagen" + (p.Result.empty() ? "" : " (" + p.Result + ")");
}

ServerStatus statusFromProps(const UnitProps& p) {
  ServerStatus st;
  st.Active = p.ActiveState;
  st.Memory = p.MemoryCurrent;
  if (p.ActiveEnterSec > 0) st.Since = Time::Unix(p.ActiveEnterSec).Format();
  // Restart=on-failure: a crashing server waits in "auto-restart" between
  // its attempts; one that gave up (or hit the start limit) is "failed".
  if (p.ActiveState == "failed" || p.SubState == "auto-restart") st.Crash = exitCause(p);
  return st;
}

std::string crashLog(panel::agent::Machine& m, const std::string& id, int n) {
  // The journal holds what the process wrote before its own log was set up
  // (a JVM refusing the class files, a missing jar); the game's log second.
  std::string out;
  (void)m.Query(kJournalTimeout, "journalctl",
                {"-u", unitName(id) + ".service", "-n", std::to_string(n), "--no-pager", "-o", "cat"}, &out);
  if (!out.empty() && out.find("-- No entries --") == std::string::npos) return out;
  return tailLog(m, id, n);
}

void addCrashLines(panel::agent::Machine& m, const std::string& id, ServerStatus& st) {
  if (st.Crash.empty()) return;
  std::string tail = crashLog(m, id, kCrashStatusLines);
  if (!tail.empty()) st.Crash += ": " + panel::agent::lastLines(tail, kCrashStatusLines);
}

ServerStatus parseStatus(std::string_view text) {
  UnitProps p;
  for (auto l : lines(text)) applyLine(l, p);
  return statusFromProps(p);
}

std::map<std::string, ServerStatus> parseStatusBlocks(std::string_view text) {
  std::map<std::string, ServerStatus> out;
  UnitProps cur;
  std::string id;
  auto flush = [&] {
    if (!id.empty()) out[id] = statusFromProps(cur);
    cur = {};
    id.clear();
  };
  for (auto l : lines(text)) {
    if (l.empty()) {
      flush();
      continue;
    }
    if (applyLine(l, cur) == "Id") id = std::string(l.substr(3));
  }
  flush();
  return out;
}

ServerStatus serverStatus(panel::agent::Machine& m, const std::string& id) {
  std::vector<std::string> args = {"show", unitName(id) + ".service"};
  auto props = showArgs();
  args.insert(args.end(), props.begin(), props.end());
  std::string out;
  (void)m.Query(kShowTimeout, "systemctl", args, &out);  // a failure still leaves its output
  ServerStatus st = parseStatus(out);
  addCrashLines(m, id, st);
  return st;
}

std::map<std::string, ServerStatus> statusEach(panel::agent::Machine& m, const std::vector<std::string>& ids) {
  std::map<std::string, ServerStatus> out;
  for (const auto& id : ids) {
    if (ValidID(id)) out[id] = serverStatus(m, id);
  }
  return out;
}

std::map<std::string, ServerStatus> statusBatch(panel::agent::Machine& m, const std::vector<std::string>& ids,
                                                 const BusQuery& bus) {
  std::map<std::string, ServerStatus> out;
  std::vector<std::string> valid;
  for (const auto& id : ids) {
    if (ValidID(id) && !out.contains(id)) {
      out[id] = {};
      valid.push_back(id);
    }
  }
  if (valid.empty()) return out;
  std::vector<std::string> units;
  for (const auto& id : valid) units.push_back(unitName(id) + ".service");
  if (auto props = bus ? bus(units) : std::nullopt) {
    for (const auto& id : valid) {
      auto it = props->find(unitName(id) + ".service");
      if (it == props->end()) {
        out[id] = serverStatus(m, id);  // a unit the bus would not describe: ask for it alone
        continue;
      }
      out[id] = statusFromProps(it->second);
      addCrashLines(m, id, out[id]);
    }
    return out;
  }
  std::vector<std::string> args = {"show"};
  args.insert(args.end(), units.begin(), units.end());
  auto props = showArgs();
  args.insert(args.end(), props.begin(), props.end());
  args.insert(args.end(), {"-p", "Id"});
  std::string text;
  (void)m.Query(kShowTimeout, "systemctl", args, &text);
  auto blocks = parseStatusBlocks(text);
  for (const auto& id : valid) {
    auto it = blocks.find(unitName(id) + ".service");
    if (it != blocks.end()) {
      out[id] = it->second;
      addCrashLines(m, id, out[id]);
    } else if (!blocks.empty()) {
      out[id] = serverStatus(m, id);  // a block systemd left out: ask for that unit alone
    }
  }
  return out;
}

Result<std::map<std::string, ServerStatus>> statusAction(panel::agent::Machine& m, bool test, std::string_view params) {
  StatusParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  std::map<std::string, ServerStatus> out;
  if (test) {
    // test mode: running, unless the journal holds a crash loop for the id
    for (const auto& id : p.IDs) {
      if (!ValidID(id)) continue;
      out[id] = testStatus();
      if (Journal().Loop(id)) out[id] = ServerStatus{"failed", 0, "", "", std::nullopt};
    }
  } else {
    out = statusBatch(m, p.IDs, busUnitProps);
  }
  for (auto& [id, st] : out) attachLoop(Journal(), id, st);
  return out;
}

Status actionAction(panel::agent::Machine& m, bool test, std::string_view params) {
  ActionParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return st;
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (p.Op != "start" && p.Op != "stop" && p.Op != "restart") return Fail("unbekannte Aktion");
  const std::vector<std::string> args = {p.Op, unitName(p.ID) + ".service"};
  // Starting ends a crash loop: systemd forgets the failed starts
  // (reset-failed), so the server gets its full number of attempts again.
  const std::vector<std::string> reset = {"reset-failed", unitName(p.ID) + ".service"};
  if (test) {
    if (p.Op != "stop") {
      Logf("[test] systemctl {}", go::Join(reset, " "));
      Journal().ClearLoop(p.ID);
    }
    Logf("[test] systemctl {}", go::Join(args, " "));
    return {};
  }
  if (p.Op != "stop") {
    // A server whose restore the agent did not live to finish gets its
    // folder back before it starts.
    (void)recoverRestore(m, p.ID);
    (void)m.Run(nullptr, {}, "systemctl", reset);
  }
  auto r = m.Run(nullptr, {}, "systemctl", args);
  if (!r) return std::unexpected(r.error());
  if (p.Op != "stop") Journal().ClearLoop(p.ID);
  return {};
}

}  // namespace panel::game::agent

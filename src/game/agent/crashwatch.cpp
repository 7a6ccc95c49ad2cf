/*
 * Keeps systemd's start-limit drop-ins in line with the configured crash limit and keeps the
 * on-disk event journal. crashLimit reads the limit file and falls back to the default;
 * crashLimitAction merges and checks a new limit, writes it, then rewrites the drop-ins of all
 * server units with one daemon-reload. EventJournal loads its file lazily under its mutex on first
 * use; Observe compares a unit's properties with the stored per-unit state to record crashes, OOM
 * kills and crash loops, saving after each change, and Since hands out events by epoch and
 * sequence number. Journal keeps one journal per log folder path.
 */
#include "game/agent/crashwatch.h"

#include <memory>

#include "agent/machine.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/random.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

constexpr const char* kUnitDir = "/etc/systemd/system";
// The limit file is a few bytes; anything larger is not ours.
constexpr size_t kLimitFileMax = 4096;
// A journal larger than this is not read (it holds at most
// kJournalEvents entries of a few KiB).
constexpr size_t kJournalFileMax = 16 << 20;

std::string limitFile() { return go::JoinPath({paths::Etc(), "crashlimit.json"}); }

// 8 random bytes give 16 hex characters; if no random bytes are available the current Unix second
// is used. A new epoch tells readers that sequence numbers have started over.
std::string newEpoch() {
  auto b = RandomBytes(8);
  return b ? HexLower(*b) : std::to_string(Time::Now().UnixSec());
}

// The last lines of text that fit into max bytes (at least the last line).
std::string keepTail(std::string text, size_t max) {
  // Whole lines are dropped from the front; the loop stops once only one line is left, so the
  // result may exceed max. Example: "aaa\nbb\nc" with max 3 gives "c".
  while (text.size() > max) {
    size_t nl = text.find('\n');
    if (nl == std::string::npos || nl + 1 >= text.size()) break;
    text.erase(0, nl + 1);
  }
  return text;
}

// States in which the unit counts as running again: a recorded loop ends, and attachLoop adds
// nothing.
bool running(const std::string& active) {
  return active == "active" || active == "activating" || active == "reloading";
}

}  // namespace

std::string dropInDir(std::string_view id) {
  return go::JoinPath({kUnitDir, unitName(id) + ".service.d"});
}

std::string dropInFile(std::string_view id) { return go::JoinPath({dropInDir(id), "crashloop.conf"}); }

std::string dropInText(const CrashLimit& l) {
  // The minutes become seconds: the default of 3 failures in 5 minutes gives
  // StartLimitIntervalSec=300 and StartLimitBurst=3.
  return fmt::format(
      "# verwaltet von {}: ein Gameserver, der {} Mal in {} Minuten nicht startet, bleibt gestoppt\n"
      "[Unit]\n"
      "StartLimitIntervalSec={}\n"
      "StartLimitBurst={}\n",
      Slug, l.Failures, l.Minutes, l.Minutes * 60, l.Failures);
}

Status checkCrashLimit(const CrashLimit& l) {
  if (l.Failures < 1 || l.Failures > 20) return Fail("Absturzschleife: Anzahl muss zwischen 1 und 20 liegen");
  if (l.Minutes < 1 || l.Minutes > 1440) return Fail("Absturzschleife: Zeitraum muss zwischen 1 und 1440 Minuten liegen");
  return {};
}

CrashLimit crashLimit(Machine& m) {
  auto text = m.ReadFile(limitFile(), kLimitFileMax);
  CrashLimit l;
  // A read failure, undecodable JSON or a value outside the allowed range all fall back to the
  // default limit.
  if (!text || !json::Unmarshal(*text, l) || !checkCrashLimit(l)) return kDefaultCrashLimit;
  return l;
}

std::vector<std::string> serverUnits(Machine& m) {
  std::vector<std::string> ids;
  auto names = m.ListDir(kUnitDir);
  if (!names) return ids;
  // unitName of an empty id gives the common prefix of all game units. The 8 chars cut off are
  // ".service", and names ending in ".service.d" are skipped by the suffix test.
  const std::string prefix = unitName("");
  for (const auto& n : *names) {
    if (!n.starts_with(prefix) || !n.ends_with(".service")) continue;
    std::string id = n.substr(prefix.size(), n.size() - prefix.size() - 8);
    if (ValidID(id)) ids.push_back(id);
  }
  return ids;
}

// A file that already holds the wanted text is left alone. Errors for one id are logged and that
// id is skipped. daemon-reload runs once, and only when some file was written; its result is
// ignored.
void ensureDropIns(Machine& m, const std::vector<std::string>& ids, const CrashLimit& l) {
  const std::string want = dropInText(l);
  bool changed = false;
  for (const auto& id : ids) {
    auto have = m.ReadFile(dropInFile(id), kLimitFileMax);
    if (have && *have == want) continue;
    if (auto st = m.MkdirAll(dropInDir(id), 0755); !st) {
      Logf("Absturzschleife {}: {}", id, st.error().text);
      continue;
    }
    if (auto st = m.WriteFile(dropInFile(id), want, 0644); !st) {
      Logf("Absturzschleife {}: {}", id, st.error().text);
      continue;
    }
    changed = true;
  }
  if (changed) (void)m.Run(nullptr, {}, "systemctl", {"daemon-reload"});
}

// ---- journal ---------------------------------------------------------------

EventJournal::EventJournal(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

// Must be called with mu_ held; the file is read only once. JSON that decodes but lacks an epoch
// or has Next below 1 counts as damaged. A missing file starts fresh without a log line. The new
// journal reaches the disk only with its first change.
void EventJournal::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  auto text = ReadFileLimit(path_, kJournalFileMax);
  if (text && json::Unmarshal(*text, data_) && !data_.Epoch.empty() && data_.Next > 0) return;
  if (text) Logf("{} ist beschädigt und wird neu angelegt", path_);
  data_ = {};
  data_.Epoch = newEpoch();
}

void EventJournal::saveLocked() {
  // A failed write is only logged, so memory may then be ahead of the file.
  if (auto st = ReplaceFile(path_, json::Marshal(data_), 0640); !st) Logf("{}", st.error().text);
}

// Sequence numbers come from Next and are never reused, even after old events are dropped; only
// the newest kJournalEvents (200) are kept, so the 201st event pushes out the oldest.
void EventJournal::appendLocked(const std::string& id, const char* kind, std::string cause, std::string log) {
  GameEvent e;
  e.Seq = data_.Next++;
  e.Time = clock_().Format();
  e.ID = id;
  e.Kind = kind;
  e.Cause = std::move(cause);
  e.Log = std::move(log);
  data_.Events.push_back(std::move(e));
  if (data_.Events.size() > kJournalEvents) {
    data_.Events.erase(data_.Events.begin(), data_.Events.end() - kJournalEvents);
  }
}

EventsReply EventJournal::Since(const EventsParams& p) {
  std::lock_guard lk(mu_);
  loadLocked();
  EventsReply r;
  r.Epoch = data_.Epoch;
  // Last is 0 for an empty journal.
  r.Last = data_.Next - 1;
  if (p.Epoch.empty()) return r;  // a new reader starts at the end
  // A reader with another epoch has seen a journal that was since started over, so it gets every
  // kept event from the beginning; with the same epoch only events after p.After are returned.
  const int64_t after = p.Epoch == data_.Epoch ? p.After : 0;
  for (const auto& e : data_.Events) {
    if (e.Seq > after) r.Events.push_back(e);
  }
  return r;
}

std::optional<CrashLoop> EventJournal::Loop(const std::string& id) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = data_.Units.find(id);
  return it == data_.Units.end() ? std::nullopt : it->second.Loop;
}

void EventJournal::ClearLoop(const std::string& id) {
  std::lock_guard lk(mu_);
  loadLocked();
  auto it = data_.Units.find(id);
  if (it == data_.Units.end() || !it->second.Loop) return;
  it->second.Loop.reset();
  // Saved only when a loop was actually cleared.
  saveLocked();
}

void EventJournal::Forget(const std::string& id) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (data_.Units.erase(id)) saveLocked();
}

void EventJournal::Observe(const std::string& id, const UnitProps& p, const std::function<std::string()>& log) {
  // systemd 252 keeps the last run's result ("exit-code") when a restart
  // hits the start limit; a unit that systemd restarted and then left failed
  // has hit it all the same (Restart=on-failure stops only there).
  const bool loopNow = p.ActiveState == "failed" && (p.Result == "start-limit-hit" || p.NRestarts > 0);
  // A process that ended with a failure: systemd restarts it (auto-restart)
  // or gave up on it (failed); a clean end or a stop is no crash.
  const bool crashed = p.ExecMainExitSec > 0 && !p.Result.empty() && p.Result != "success" &&
                       (p.SubState == "auto-restart" || p.ActiveState == "failed");
  std::string lines;
  {
    std::lock_guard lk(mu_);
    loadLocked();
    auto it = data_.Units.find(id);
    const bool known = it != data_.Units.end();
    // A crash is new only if its exit time differs from the last one recorded, so a second look at
    // the same run records nothing; a failed run that is already a loop is recorded as the loop
    // instead.
    const bool newCrash = crashed && !loopNow && (!known || it->second.LastExit != p.ExecMainExitSec);
    const bool newLoop = loopNow && !(known && it->second.Loop);
    const bool loopOver = known && it->second.Loop && running(p.ActiveState);
    // Nothing new: return without touching the file.
    if (!newCrash && !newLoop && !loopOver) return;
    // newLoop and loopOver exclude each other, since loopOver needs a stored loop and newLoop
    // needs none; only a new loop leaves the lock to read the log.
    if (!newLoop) {
      unitState& u = data_.Units[id];
      if (loopOver) u.Loop.reset();
      if (newCrash) {
        u.LastExit = p.ExecMainExitSec;
        u.LastCause = exitCause(p);
        // An OOM kill gets its own kind; every other failed result is a plain crash.
        appendLocked(id, p.Result == "oom-kill" ? kEventOOM : kEventCrash, u.LastCause, "");
      }
      saveLocked();
      return;
    }
  }
  // The log is read without the lock (journalctl may take a moment); the
  // loop is recorded afterwards unless another look recorded it meanwhile.
  lines = keepTail(log ? log() : "", kCrashLoopLogBytes);
  std::lock_guard lk(mu_);
  unitState& u = data_.Units[id];
  // Checked again under the lock, since another Observe may have recorded the loop while the log
  // was read.
  if (u.Loop) return;
  CrashLoop l;
  l.Time = clock_().Format();
  // Result now says only that the limit was hit; the cause is how the last
  // run ended, recorded with its crash or read from the same properties.
  l.Cause = u.LastExit == p.ExecMainExitSec && !u.LastCause.empty() ? u.LastCause : exitCause(p);
  l.Log = lines;
  // Stores this run as the last crash, so a later look at the same run does not add it again.
  u.LastExit = p.ExecMainExitSec;
  u.LastCause = l.Cause;
  u.Loop = l;
  appendLocked(id, kEventCrashLoop, l.Cause, l.Log);
  saveLocked();
}

// Keyed by the current paths::Log(), so another log folder gets its own journal. Entries are never
// removed, so a returned reference stays valid for the rest of the program.
EventJournal& Journal() {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<EventJournal>> journals;
  const std::string path = go::JoinPath({paths::Log(), "game-events.json"});
  std::lock_guard lk(mu);
  auto& j = journals[path];
  if (!j) j = std::make_unique<EventJournal>(path);
  return *j;
}

void attachLoop(EventJournal& j, const std::string& id, ServerStatus& st) {
  // A running server shows no loop, even before ClearLoop has run.
  if (running(st.Active)) return;
  auto loop = j.Loop(id);
  if (!loop) return;
  st.Loop = std::move(loop);
  // An existing crash text is kept; the loop's cause only fills an empty one.
  if (st.Crash.empty()) st.Crash = st.Loop->Cause;
}

// ---- actions ---------------------------------------------------------------

Result<EventsReply> eventsAction(Machine&, bool, std::string_view params) {
  EventsParams p;
  // Machine and test mode play no part; reading the journal is the same either way.
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  return Journal().Since(p);
}

Result<CrashLimit> crashLimitAction(Machine& m, bool test, std::string_view params) {
  CrashLimit p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  // Both fields zero means a read. A single zero keeps the current value: {0, 10} with the limit
  // {3, 5} in force becomes {3, 10}, which is then checked.
  if (p.Failures == 0 && p.Minutes == 0) return crashLimit(m);
  CrashLimit cur = crashLimit(m);
  if (p.Failures == 0) p.Failures = cur.Failures;
  if (p.Minutes == 0) p.Minutes = cur.Minutes;
  if (auto st = checkCrashLimit(p); !st) return std::unexpected(st.error());
  if (test) {
    // Test mode writes nothing and logs only the size of the JSON.
    Logf("[test] schreibe {} ({} Bytes)", limitFile(), json::Marshal(p).size());
    return p;
  }
  if (auto st = m.WriteFile(limitFile(), json::Marshal(p), 0644); !st) return std::unexpected(st.error());
  // The limit file is written first, then the drop-ins of all current server units are brought in
  // line with it.
  ensureDropIns(m, serverUnits(m), p);
  return p;
}

}  // namespace panel::game::agent

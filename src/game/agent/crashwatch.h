#pragma once
// Crash loops and the agent's event journal.
//
// systemd itself gives up on a server that fails too often: every game
// service unit gets a drop-in with StartLimitIntervalSec= and
// StartLimitBurst= (written for every server when the agent starts and when
// a server is made), so the unit ends "failed" with the result
// "start-limit-hit" even while the agent is down. Starting the server from
// the panel clears that state (systemctl reset-failed).
//
// The agent follows the units over systemd's bus and writes what it sees
// into a small journal on disk (PANEL_LOG/game-events.json): crashes that
// systemd restarted, OOM kills and crash loops, the last with cause and the
// last lines of output. The journal survives restarts of agent and panel;
// the panel reads it with gs.events. The file is the agent's own, in its
// log folder (root, 0750), written directly like a job log.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeutil.h"
#include "game/agent/records.h"
#include "game/agent/running.h"

namespace panel::game::agent {

// 3 failed starts within 5 minutes stop a server, unless set otherwise.
inline constexpr CrashLimit kDefaultCrashLimit{3, 5};
// Lines of output kept with a crash loop.
inline constexpr int kCrashLoopLines = 20;
// Entries the journal keeps; older ones are dropped first.
inline constexpr size_t kJournalEvents = 200;
// Bytes of output kept with one crash loop (long lines are not cut, whole
// lines are dropped from the front).
inline constexpr size_t kCrashLoopLogBytes = 16 << 10;

// The drop-in folder and file of server id's service unit.
std::string dropInDir(std::string_view id);   // /etc/systemd/system/<unit>.service.d
std::string dropInFile(std::string_view id);  // <dropInDir>/crashloop.conf
// The drop-in's text for a limit.
std::string dropInText(const CrashLimit& l);
// A limit the panel may set: 1 to 20 failures within 1 to 1440 minutes.
Status checkCrashLimit(const CrashLimit& l);
// The limit in force: PANEL_ETC/crashlimit.json, else the default.
CrashLimit crashLimit(Machine& m);

// The ids of every game service unit file in /etc/systemd/system.
std::vector<std::string> serverUnits(Machine& m);
// Writes the drop-in of every id whose file is missing or differs, then one
// daemon-reload when any was written (never called in test mode).
void ensureDropIns(Machine& m, const std::vector<std::string>& ids, const CrashLimit& l);

// The journal of one file. Every change is written to disk before the call
// returns; a missing or damaged file starts a new journal with a new epoch.
class EventJournal {
 public:
  EventJournal(std::string path, Clock clock = SystemClock());

  EventsReply Since(const EventsParams& p);
  // The crash loop server id stands in, if any.
  std::optional<CrashLoop> Loop(const std::string& id);
  // The server was started again (or removed): its crash loop is over.
  void ClearLoop(const std::string& id);
  void Forget(const std::string& id);
  // One look at a unit's current properties: records what they show that
  // was not recorded yet (a crash is known by the time its process ended,
  // so neither a repeated signal nor an agent restart records it twice).
  // log gives the server's last lines; it is asked only for a crash loop.
  void Observe(const std::string& id, const UnitProps& p, const std::function<std::string()>& log);

 private:
  struct unitState {
    int64_t LastExit = 0;   // ExecMainExitSec of the last crash recorded
    std::string LastCause;  // its cause
    std::optional<CrashLoop> Loop;
    template <class V>
    void json(V& v) {
      v("last_exit", LastExit);
      v("last_cause", LastCause);
      v("loop", Loop, json::kOmitEmpty);
    }
  };
  struct fileData {
    std::string Epoch;
    int64_t Next = 1;
    std::vector<GameEvent> Events;
    std::map<std::string, unitState> Units;
    template <class V>
    void json(V& v) {
      v("epoch", Epoch);
      v("next", Next);
      v("events", Events);
      v("units", Units);
    }
  };
  void loadLocked();
  void saveLocked();
  void appendLocked(const std::string& id, const char* kind, std::string cause, std::string log);

  std::string path_;
  Clock clock_;
  std::mutex mu_;  // guards data_ and the file
  bool loaded_ = false;
  fileData data_;
};

// The journal of PANEL_LOG (one per folder, so tests may switch folders).
EventJournal& Journal();

// The actions: gs.events reads the journal; gs.crashlimit reads the limit
// or sets it and rewrites every drop-in.
Result<EventsReply> eventsAction(Machine& m, bool test, std::string_view params);
Result<CrashLimit> crashLimitAction(Machine& m, bool test, std::string_view params);

// Adds a recorded crash loop to a status: while the server is not running
// again it reads "failed" with the loop attached.
void attachLoop(EventJournal& j, const std::string& id, ServerStatus& st);

// What the agent starts with: the drop-ins of all servers, then, in a
// thread of its own and for ever, the following of the units over the bus
// (reconnecting when systemd restarts). Nothing in test mode.
void StartCrashWatch(bool test);

}  // namespace panel::game::agent

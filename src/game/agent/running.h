#pragma once
// Actions on existing game servers: run state, start/stop/restart, console
// commands, the log, the player list and deletion. The agent keeps no state
// about servers; every call asks systemd, the file system or the game's log.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "game/agent/records.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

using panel::agent::Machine;

// The properties of a service unit a status is made from, as systemd names
// them; one record per unit, from "systemctl show" or from the bus.
struct UnitProps {
  std::string ActiveState, SubState, Result;
  int ExecMainCode = 0;    // 1 exited, 2 killed, 3 dumped (CLD_*)
  int ExecMainStatus = 0;  // exit code or signal number
  uint64_t MemoryCurrent = 0;
  int64_t ActiveEnterSec = 0;  // seconds since 1970, 0 if never
  int64_t ExecMainExitSec = 0;  // when the main process last ended, 0 if never
  uint32_t NRestarts = 0;       // automatic restarts since the last start by hand
};
// The property names asked for.
extern const std::vector<std::string> kStatusProps;

// How the main process of props last ended, in the words of a status:
// "beendet mit Exit-Code 1", "beendet durch Signal 9 (SIGKILL)", an OOM kill,
// else "Start fehlgeschlagen (<result>)".
std::string exitCause(const UnitProps& p);
// The status of props; Crash holds only how the process ended (exitCause)
// when systemd reports a failure.
ServerStatus statusFromProps(const UnitProps& p);
// The last n lines a server wrote: its journal, else its own log.
std::string crashLog(Machine& m, const std::string& id, int n);
// Adds the last log lines of server id to a crashed status's cause.
void addCrashLines(Machine& m, const std::string& id, ServerStatus& st);

// Parses the output of "systemctl show -p ActiveState -p MemoryCurrent
// -p ActiveEnterTimestamp --timestamp=unix" for one unit.
ServerStatus parseStatus(std::string_view text);
// Parses the same output for several units, one block per unit separated by
// an empty line, each with its "Id=" line; the map is keyed by that Id.
std::map<std::string, ServerStatus> parseStatusBlocks(std::string_view text);

// The status of many units over systemd's bus, keyed by unit name; nothing
// when the bus cannot be reached (the caller then asks systemctl).
std::optional<std::map<std::string, UnitProps>> busUnitProps(const std::vector<std::string>& units);

// Asks systemd for the status properties of many units at once (busUnitProps
// in the agent; tests pass their own or none).
using BusQuery =
    std::function<std::optional<std::map<std::string, UnitProps>>(const std::vector<std::string>& units)>;

// Run state of one server, asked of systemctl.
ServerStatus serverStatus(Machine& m, const std::string& id);
// Run state of every valid id, one systemctl process per id.
std::map<std::string, ServerStatus> statusEach(Machine& m, const std::vector<std::string>& ids);
// The same answer from the bus, or when it cannot be reached (or bus is
// empty) from one systemctl process for all ids.
std::map<std::string, ServerStatus> statusBatch(Machine& m, const std::vector<std::string>& ids,
                                                const BusQuery& bus = {});

// The answer of the newest "list" line in log (lines separated by "\n");
// zero players when none matches.
Players parsePlayers(std::string_view log);

// The console line gs.command sends for cmd ("" when cmd is not acceptable):
// trimmed, one leading "/" removed, 1 to 256 bytes, no control characters.
std::string consoleLine(std::string_view cmd);
// Writes one console line into the server's FIFO ("Server läuft nicht" when
// systemd does not report it active).
Status sendCommand(Machine& m, const std::string& id, const std::string& line);

// The last n lines of the server's log: its "logs/latest.log" (at most the
// last 512 KiB, read without following links), else the journal of its
// service unit.
std::string tailLog(Machine& m, const std::string& id, int n);
// The same for an open log file's text already read (exposed for tests).
std::string lastLogLines(std::string_view text, int n);
// The line count gs.log uses for a requested one.
int logLines(int64_t requested);

struct LogResult {
  std::string Log;
  template <class V>
  void json(V& v) {
    v("log", Log);
  }
};
struct DeleteResult {
  std::string Archive;
  template <class V>
  void json(V& v) {
    v("archive", Archive);
  }
};

// The actions; test mode comes from the registration (agent::OnHost): sample
// values and log lines instead of the machine, which is reached only
// through m otherwise.
Result<std::map<std::string, ServerStatus>> statusAction(Machine& m, bool test, std::string_view params);
Status actionAction(Machine& m, bool test, std::string_view params);
Status commandAction(Machine& m, bool test, std::string_view params);
Result<LogResult> logAction(Machine& m, bool test, std::string_view params);
Result<Players> playersAction(Machine& m, bool test, std::string_view params);
Result<DeleteResult> deleteAction(Machine& m, bool test, std::string_view params);

}  // namespace panel::game::agent

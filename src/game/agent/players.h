#pragma once
// Whitelist, operators, bans and kicks of a game server (gs.players.lists,
// gs.players.change). A running server is told through its console, one
// checked command per change, so the game keeps its lists itself; a stopped
// server's JSON files are edited directly, atomically and owned by the game
// user. Every name, reason and address is checked first, so no input can
// make a second console line or reach another file.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timeutil.h"
#include "game/agent/players_records.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

// Largest list file read (whitelist.json, ops.json, the ban lists,
// usercache.json); entries beyond kMaxListed per list are not shown.
inline constexpr size_t kMaxListFile = 4 << 20;
inline constexpr size_t kMaxListed = 5000;
// Longest ban or kick reason, in bytes.
inline constexpr size_t kMaxReason = 200;

// A reason: at most kMaxReason bytes, no control characters.
Status checkReason(std::string_view reason);
// The canonical text of an IPv4 or IPv6 address; an error for anything else.
Result<std::string> canonicalIP(std::string_view ip);
// The id an offline-mode server gives name: the name-based (version 3) UUID
// of "OfflinePlayer:" + name.
std::string OfflineUUID(std::string_view name);

// Checks a change's own fields (op, name, address, reason, level).
Status checkChange(const PlayerChange& c);
// The console line of a checked change on a running server.
std::string consoleCommand(const PlayerChange& c);
// The file a change edits on a stopped server ("" for kick).
std::string listFile(std::string_view op);
// The list file text after a checked change (text nullopt: no file yet);
// uuid is the player's id where the entry needs one, now the ban's time,
// opLevel the level "op" gives without one.
Result<std::string> editList(const std::optional<std::string>& text, const PlayerChange& c, const std::string& uuid,
                             const Time& now, int64_t opLevel);

Result<PlayerLists> playerListsAction(panel::agent::Machine& m, bool test, std::string_view params);
Result<PlayerChangeReply> playerChangeAction(panel::agent::Machine& m, bool test, std::string_view params);

}  // namespace panel::game::agent

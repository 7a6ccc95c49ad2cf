#pragma once
// Following a game server's log for the panel's live console
// (gs.log.follow). The log lies in the game user's folder: the folder and the
// file are opened by descriptor without following links, the file must be a
// regular file with one name, and inotify watches the opened folder itself
// (through its descriptor), so a link planted later changes nothing.
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/machine.h"
#include "agent/registry.h"
#include "core/error.h"

namespace panel::game::agent {

using panel::agent::Machine;

// The first event holds at most this much of the log's end, in whole lines.
inline constexpr std::size_t kFollowTailBytes = 524288;
inline constexpr int kFollowTailLines = 300;
// Read per round; a bigger backlog is read over several rounds.
inline constexpr std::size_t kFollowRound = 256 << 10;
// More unread output than this (a server that floods its log faster than the
// panel takes it) is skipped: the next event is a reset with the log's end.
inline constexpr std::size_t kFollowBacklog = 1 << 20;
// An unfinished line longer than this is sent as it is.
inline constexpr std::size_t kFollowPartial = 64 << 10;
// The file is looked at at least this often besides inotify's events, which
// finds a logs folder made after the follow began.
inline constexpr int kFollowCheckMs = 1000;
// A panel that takes no event for this long loses the stream.
inline constexpr int kFollowSendMs = 10000;

// Follows base/logs/latest.log and writes one LogEvent line per batch of new
// lines to out, until the peer closes out or a write fails. The first event
// is a reset with the last lines; a rotated log (renamed, a new latest.log
// made) is read to its end, then the new file from its start; a truncated one
// from its start. test: sample lines stand for a log that does not exist.
void followLog(const std::string& base, int out, bool test);

// gs.log.follow {"id"}: checks the id, then streams followLog of the server.
Result<panel::agent::StreamBody> followAction(Machine& m, bool test, std::string_view params);

}  // namespace panel::game::agent

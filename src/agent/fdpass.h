#pragma once
// Descriptors that travel beside an action's reply (SCM_RIGHTS on the agent's
// Unix socket). Bulk data between the web panel and the agent (uploads and
// downloads of game-server files, up to gigabytes) never goes through the
// JSON line: the action hands the panel a descriptor instead, a fresh file to
// write or a pipe to read, opened by the agent inside the one place the
// request named. The panel gets nothing it could use to reach further.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/fd.h"

namespace panel::agent {

// Most descriptors one reply carries.
inline constexpr size_t kMaxPassedFds = 4;

// Called by an action: fd goes to the caller with this thread's reply. A
// reply that is an error carries none (they are closed).
void AttachFd(Fd fd);
// The server: takes what the action on this thread attached.
std::vector<Fd> TakeAttachedFds();

// Sends the first byte of data with fds as ancillary data; returns the bytes
// sent (at least 1) or -1 with errno.
long SendWithFds(int sock, std::string_view data, const std::vector<Fd>& fds);
// recv that also takes descriptors (close-on-exec) into *fds; extra ones past
// kMaxPassedFds are closed.
long RecvWithFds(int sock, char* buf, size_t cap, std::vector<Fd>* fds);

// A stream the agent writes into a pipe it handed over is framed, so the
// reader can tell a complete end from a failure half-way: each frame is a
// 4-byte big-endian length and that many bytes (1 to kMaxFrame); a length of
// 0 ends the stream complete, kFrameFailed ends it failed.
inline constexpr uint32_t kMaxFrame = 1 << 16;
inline constexpr uint32_t kFrameFailed = 0xFFFFFFFFu;

}  // namespace panel::agent

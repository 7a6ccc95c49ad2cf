#pragma once
// Download of one file (server software, vendor images): streamed to
// "<target>.part" while it is hashed, checked, then renamed over the target.
// A failed or mismatching download never leaves a file at the target path.
#include <cstdint>
#include <string>

#include "agent/runner.h"
#include "core/error.h"

namespace panel::game::agent {

// Time limit of one download, request and body together.
inline constexpr long kFetchTimeoutMs = 900'000;
// Largest file accepted; a longer body fails the download.
inline constexpr uint64_t kFetchMaxBytes = 5ull << 30;

// Downloads url to target. The check is SHA-256 when sha256 is given, else
// SHA-1 when sha1 is given, else none; expected sums are compared byte for
// byte with the lower-case hex digest. Progress lines go to log (may be null).
// Test mode: only logs "[test] lade <url>".
Status fetch(const std::string& url, const std::string& sha256, const std::string& sha1,
             const std::string& target, panel::agent::Writer* log);

// fetch with a different size cap (tests).
Status fetchLimited(const std::string& url, const std::string& sha256, const std::string& sha1,
                    const std::string& target, panel::agent::Writer* log, uint64_t max_bytes);

}  // namespace panel::game::agent

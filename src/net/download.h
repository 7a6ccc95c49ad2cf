#pragma once
// Checked download of one file (server software, vendor images, update
// packages): streamed to "<target>.part" while it is hashed and counted,
// checked, then renamed over the target. A failed, oversized or mismatching
// download never leaves a file at the target path, and an existing target
// stays as it was.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel::net {

// Time limit of one download, request and body together.
inline constexpr long kDownloadTimeoutMs = 900'000;
// Largest file accepted by default; a longer body fails the download.
inline constexpr uint64_t kDownloadMaxBytes = 5ull << 30;

struct DownloadOptions {
  // The check: SHA-256 when given, else SHA-1 when given, else none.
  // Expected sums are compared byte for byte with the lower-case hex digest.
  std::string sha256;
  std::string sha1;
  uint64_t max_bytes = kDownloadMaxBytes;
  long timeout_ms = kDownloadTimeoutMs;
  // Receives the lines "Lade <url> …" and "<n.n> MB geladen[, Prüfsumme ok]",
  // each with its newline. May be empty.
  std::function<void(std::string_view line)> log;
  // Called as bytes arrive: bytes so far and the announced length (0 when
  // the server announced none). May be empty.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Downloads url to target. Without a checksum only the transport vouches for
// the file, so it must come over https (redirects included) or from this
// machine itself ("Download ohne Prüfsumme nur über HTTPS"). Other errors:
// "Download fehlgeschlagen (<status>)", "Download ist größer als <n> MB",
// "Prüfsumme des Downloads stimmt nicht", the transport error (kind
// Unavailable) and "<op> <file>: <reason>" for the local file.
Status Download(const std::string& url, const std::string& target, const DownloadOptions& opt);

}  // namespace panel::net

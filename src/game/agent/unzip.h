#pragma once
// Safe unpacking of a vendor image (a ZIP archive from outside) into a server
// directory, as root. Nothing is ever written outside the target directory:
// every entry path is cleaned and checked, link, device, pipe and socket
// entries are skipped, every path component below the target is opened
// without following links (so a link already in the folder cannot redirect a
// write), and each file is written to a fresh temporary name and renamed over
// its target only after the reader delivered it without error.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "game/agent/safedir.h"

namespace panel::game::agent {

// Largest unpacked size of one image: the sum of the sizes the archive
// declares for its files, and the sum of the bytes really written.
inline constexpr uint64_t kMaxImageBytes = 21474836480ull;  // 20 GiB

// Unpacks the archive at zipPath into target (which must exist). A common
// wrapper folder around all entries is removed; "eula.txt" at the top is
// skipped. Directories get mode 0750, files 0640, both owned by the caller.
// Returns the number of files written. A failure leaves the files written
// before it in place.
Result<int> unzipSafe(const std::string& zipPath, const std::string& target);
// The same with another size limit (tests, fuzzing).
Result<int> unzipSafeLimited(const std::string& zipPath, const std::string& target, uint64_t limit);

// Unpacks a ZIP a user brought (the file manager) on descriptors: archive
// (taken over) into the open folder targetFd (target names it in messages),
// every entry where the archive puts it (no wrapper removed, nothing
// skipped but links and special entries), at most limit bytes (tooBig when
// more), new entries given to owner.
Result<int> unzipSafeAt(int archive, int targetFd, const std::string& target, uint64_t limit,
                        const std::string& tooBig, const Owner& owner);

// The path below the target an entry name stands for, after the wrapper
// prefix is removed and the rest cleaned; "" for the wrapper's own entry.
// Fails with "unsicherer Pfad im Archiv: <name>" for a path leaving the target.
Result<std::string> entryPath(std::string_view name, std::string_view wrapper);

}  // namespace panel::game::agent

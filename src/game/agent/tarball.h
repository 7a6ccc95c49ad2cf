#pragma once
// Gzip-compressed tar archives: the Java runtimes the agent installs and the
// backups it makes of game servers. Reading follows the rules of the image
// unpacker: every entry path is cleaned and must stay below the target, link,
// device and pipe entries are skipped, each component below the target is
// opened without following links, and each file is written to a fresh
// temporary name renamed over its target only after all its bytes arrived.
// Only the plain tar forms are read (ustar, GNU long names, pax path and
// size); anything else is refused.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "game/agent/safedir.h"

namespace panel::game::agent {

struct UntarOptions {
  uint64_t limit = 0;         // largest sum of file bytes written
  std::string tooBig;         // error text when the limit is passed
  bool keepExec = false;      // files 0755 when any x bit is set, else 0644; folders 0755
                              // (otherwise files 0640, folders 0750)
  // Called with the compressed bytes read so far (may be empty).
  std::function<void(uint64_t done)> progress;
  // Reads the whole archive and counts what it would write (files and their
  // bytes, the limit held) without writing anything; target is not used.
  bool measureOnly = false;
  // Whom the files and folders written are given to.
  Owner owner;
};

// What one unpacking wrote.
struct UntarResult {
  int files = 0;
  uint64_t bytes = 0;
};

// Unpacks the .tar.gz at path into target (which must exist). A failure
// leaves the files written before it in place; callers unpack into a fresh
// folder and move it into place only on success.
Result<UntarResult> untarSafe(const std::string& path, const std::string& target, const UntarOptions& opt);
// The same on descriptors: archive (taken over, read from its offset) and the
// open target folder (not taken; target names it in messages; -1 with
// measureOnly).
Result<UntarResult> untarSafeAt(int archive, int targetFd, const std::string& target, const UntarOptions& opt);

// Writes a .tar.gz entry by entry. Names are relative paths with "/" between
// components; folders end without "/". Errors of the output (a full disk
// included) surface at the latest in Finish.
class TarWriter {
 public:
  // Takes over fd (opened for writing); level is the gzip level 1–9.
  static Result<std::unique_ptr<TarWriter>> Open(int fd, int level);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status AddDir(std::string_view name, mode_t mode, int64_t mtime);
  // Copies exactly size bytes of the open file fd (a file that shrank while
  // read is padded with zeros, one that grew is cut at size); progress gets
  // each chunk's length.
  Status AddFile(std::string_view name, int fd, uint64_t size, mode_t mode, int64_t mtime,
                 const std::function<void(uint64_t)>& progress = {});
  // Writes the end of the archive and closes the output.
  Status Finish();

 private:
  explicit TarWriter(void* gz) : gz_(gz) {}
  Status header(std::string_view name, char type, uint64_t size, mode_t mode, int64_t mtime);
  Status put(const char* data, size_t n);
  void* gz_;
};

}  // namespace panel::game::agent

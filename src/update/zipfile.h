#pragma once
// Read-only access to a package's ZIP archive. Entries are found by their
// exact raw name. An archive that names one entry twice, or whose local
// headers disagree with its directory, is refused when it is opened, so every
// reader of the archive sees the same bytes for a name.
// libzip neither enforces declared sizes nor reports a bad checksum before
// the data is delivered: every read here is capped by the caller's limit, and
// a read error at the end (a CRC mismatch too) fails the whole read.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct zip;

namespace panel::update {

class ZipFile {
 public:
  // "keine gültige ZIP-Datei" when path is not a readable, consistent archive.
  static Result<ZipFile> Open(const std::string& path);

  // The entry's bytes, at most cap of them (a longer entry is cut there).
  // An absent or unreadable entry is an error.
  Result<std::string> Read(const std::string& name, size_t cap) const;

  // Hands the entry's bytes to sink in pieces, at most cap bytes in all.
  Status Stream(const std::string& name, size_t cap, const std::function<Status(std::string_view)>& sink) const;

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  std::unique_ptr<zip, Closer> za_;
};

}  // namespace panel::update

#pragma once
// Update packages: a ZIP archive holding "manifest.json", its detached
// Ed25519 signature "manifest.sig" and one "payload/<path>" entry per listed
// file. Inspection proves the manifest is the maker's and unchanged before
// anything in it is looked at, then proves every listed file by its SHA-256.
// Nothing here writes to disk.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

struct evp_md_ctx_st;

namespace panel::update {

// Every payload entry is read through this limit; a longer one is cut there
// and so fails its checksum.
inline constexpr size_t kMaxEntry = size_t{512} << 20;
// The manifest and its signature are held in memory whole; real ones are a
// few KiB. A longer entry is cut and then fails the signature.
inline constexpr size_t kMaxManifest = size_t{4} << 20;
inline constexpr size_t kMaxSignature = 4096;

inline constexpr const char* kExecutablePath = "bin/redazedivu-amd64";
inline constexpr const char* kHookPath = "hooks/post-update.sh";

struct File {
  std::string Path;    // below "payload/"
  std::string SHA256;  // 64 lower-case hex digits
  template <class V>
  void json(V& v) {
    v("path", Path);
    v("sha256", SHA256);
  }
};

struct Manifest {
  std::string Name;     // must be the slug
  std::string Type;     // "update" (incremental) or anything else (full)
  std::string Version;
  int64_t Level = 0;
  int64_t RequiresLevel = 0;  // for "update": the level that must be installed
  Time Created;
  std::string Notes;
  std::vector<File> Files;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("type", Type);
    v("version", Version);
    v("level", Level);
    v("requires_level", RequiresLevel);
    v("created", Created);
    v("notes", Notes);
    v("files", Files);
  }
};

// Opens and proves the package at path with the update key of this build.
Result<Manifest> Inspect(const std::string& path);
// The same with the given key text (base64); used by tests and by Inspect.
Result<Manifest> InspectWith(const std::string& path, std::string_view key_text);

// May this package be installed on this build's level?
Status Check(const Manifest& m);
Status CheckLevel(const Manifest& m, int64_t installed);

// This build's level as a number.
int64_t InstalledLevel();

// A manifest path that stays below the folder it is unpacked into: relative,
// already clean, no ".." element, no control characters.
bool SafeRelPath(std::string_view p);

// SHA-256 of bytes as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view bytes);

// The same over bytes handed in pieces.
class SHA256Sum {
 public:
  SHA256Sum();
  void Add(std::string_view bytes);
  std::string Hex();  // once, at the end

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

}  // namespace panel::update

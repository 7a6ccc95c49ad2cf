/*
 * Unpacks ZIP archives with libzip into a directory without writing outside it. Every entry is
 * first described by name, kind and declared size; for vendor images a folder shared by all
 * entries is found and later stripped. Each name then passes entryPath, directories are opened
 * through openDirBelow, and file content streams through writeEntry into writeBelow with a reader
 * that enforces the declared size and the CRC. Two running sums guard the limit: declared sizes
 * before a file is opened, and bytes really written as the room left for each file.
 */
#include "game/agent/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "game/agent/safedir.h"

namespace panel::game::agent {
namespace {

// Deleters for unique_ptr; zip_discard closes the read-only archive without writing anything back.
struct zipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct zipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Removes every leading slash, so "/abs.txt" is handled as "abs.txt".
std::string_view trimLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

struct entryInfo {
  std::string name;  // as it stands in the archive
  bool dir = false;
  bool special = false;  // link, device, pipe or socket
  uint64_t size = 0;     // declared uncompressed size
};

// Reads the file type from the upper 16 bits of the external attributes, but only when the archive
// marks them as Unix; other entries are never special. A trailing slash in the name also marks a
// directory. The size stays 0 when libzip reports none.
entryInfo describe(zip_t* za, zip_uint64_t i) {
  entryInfo e;
  const char* n = zip_get_name(za, i, 0);
  e.name = n ? n : "";
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    mode_t mode = static_cast<mode_t>(attr >> 16);
    switch (mode & S_IFMT) {
      case S_IFLNK:
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
      case S_IFSOCK:
        e.special = true;
        break;
      case S_IFDIR:
        e.dir = true;
        break;
      default:
        break;
    }
  }
  if (!e.name.empty() && e.name.back() == '/') e.dir = true;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) e.size = st.size;
  return e;
}

// The wrapper folder ("name/") shared by every entry, or "" when there is none.
std::string findWrapper(const std::vector<entryInfo>& entries) {
  std::string cand;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view n = trimLeadingSlashes(entries[i].name);
    size_t slash = n.find('/');
    // A file at the top means there is no wrapper: "server.properties" beside "world/" gives "". A
    // top-level directory entry "survival/" yields the same candidate as its children, and an
    // empty list returns "".
    if (slash == std::string_view::npos && !entries[i].dir) return "";
    std::string c = std::string(n.substr(0, slash)) + "/";
    if (i == 0) {
      cand = c;
    } else if (c != cand) {
      return "";
    }
  }
  return cand;
}

// CRC and inconsistency errors get their own texts; any other error takes libzip's text, or a
// generic read error when the reader has no error object.
std::string readerError(zip_file_t* f, std::string_view name) {
  zip_error_t* e = zip_file_get_error(f);
  int code = e ? zip_error_code_zip(e) : ZIP_ER_READ;
  if (code == ZIP_ER_CRC) return "Prüfsumme von " + std::string(name) + " im Archiv stimmt nicht";
  if (code == ZIP_ER_INCONS) return std::string(name) + ": Archiv ist beschädigt";
  return std::string(name) + ": " + (e ? zip_error_strerror(e) : "Lesefehler");
}

// Writes one file entry to dir/base through a temporary name; returns the
// bytes written.
Result<uint64_t> writeEntry(zip_t* za, zip_uint64_t i, const entryInfo& e, int dir, const std::string& base,
                            const std::string& fullPath, uint64_t room, const std::string& tooBig,
                            const Owner& owner) {
  std::unique_ptr<zip_file_t, zipFileCloser> f(zip_fopen_index(za, i, 0));
  if (!f) return Fail(e.name + ": " + zip_strerror(za));
  // The reader does not hold an entry to its declared size: read one byte
  // more than declared to see a longer one. It checks the CRC only when the
  // entry is closed, so that happens before the end is reported.
  uint64_t got = 0;
  // Each call returns up to cap bytes, or 0 at the end. After the final close f is released, so a
  // later call returns 0 at once.
  auto read = [&](char* buf, size_t cap) -> Result<size_t> {
    if (!f) return size_t{0};
    // Asks for one byte past the declared size. Declared 10, holding 5000: want is 11, the first
    // read gets 11 bytes, got 11 exceeds 10, and the entry fails. The UINT64_MAX case avoids
    // overflowing the sum.
    const uint64_t want = e.size < UINT64_MAX ? e.size + 1 : e.size;
    size_t ask = static_cast<size_t>(std::min<uint64_t>(cap, want - got));
    zip_int64_t n = ask ? zip_fread(f.get(), buf, ask) : 0;
    if (n < 0) return Fail(readerError(f.get(), e.name));
    got += static_cast<uint64_t>(n);
    if (got > e.size) return Fail(e.name + ": Inhalt ist länger als im Archiv angegeben");
    if (n > 0) return static_cast<size_t>(n);
    // A zero-byte read before the declared size is reached means the content is shorter than
    // declared.
    if (got != e.size) return Fail(e.name + ": Inhalt ist kürzer als im Archiv angegeben");
    // Releasing before the close keeps the deleter from closing the reader a second time; a close
    // error is reported as a CRC mismatch.
    if (zip_fclose(f.release()) != 0) return Fail("Prüfsumme von " + e.name + " im Archiv stimmt nicht");
    return size_t{0};
  };
  return writeBelow(dir, base, fullPath, 0640, room, tooBig, read, owner);
}

}  // namespace

// Strips leading slashes, then the wrapper, then cleans the rest. A remainder of "" or "." (as
// from "a/..") stands for the target itself and returns "". With wrapper "w/", "w/../x" becomes
// "../x" and fails as unsafe.
Result<std::string> entryPath(std::string_view name, std::string_view wrapper) {
  std::string_view rest = trimLeadingSlashes(name);
  if (!wrapper.empty() && go::HasPrefix(rest, wrapper)) rest.remove_prefix(wrapper.size());
  if (rest.empty()) return std::string();
  std::string clean = go::CleanPath(rest);
  if (clean == ".") return std::string();
  if (clean.front() == '/' || clean == ".." || go::HasPrefix(clean, "../") ||
      clean.find('\0') != std::string::npos) {
    return Fail(unsafePath(name));
  }
  return clean;
}

Result<int> unzipSafe(const std::string& zipPath, const std::string& target) {
  return unzipSafeLimited(zipPath, target, kMaxImageBytes);
}

namespace {

// The entries of za written below root. image: the rules of a vendor image
// (a common wrapper folder removed, "eula.txt" at the top skipped).
Result<int> unpackZip(zip_t* za, int root, const std::string& target, uint64_t limit, const std::string& tooBig,
                      bool image, const Owner& owner) {
  // A negative count is reported as an invalid archive.
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Fail("keine gültige ZIP-Datei");
  std::vector<entryInfo> entries;
  // The reservation is capped at 65536 so a huge declared count reserves nothing extra up front;
  // push_back still grows past the cap.
  entries.reserve(static_cast<size_t>(std::min<zip_int64_t>(count, 1 << 16)));
  for (zip_int64_t i = 0; i < count; ++i) entries.push_back(describe(za, static_cast<zip_uint64_t>(i)));
  const std::string wrapper = image ? findWrapper(entries) : "";

  uint64_t declared = 0, written = 0;
  int files = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const entryInfo& e = entries[i];
    auto rel = entryPath(e.name, wrapper);
    if (!rel) return std::unexpected(rel.error());
    // Directory and special entries that name the target itself are skipped; a file that does so
    // is refused.
    if (rel->empty()) {
      if (e.dir || e.special) continue;
      return Fail(unsafePath(e.name));  // a file standing for the target itself
    }
    // Special entries are skipped and not counted.
    if (e.special) continue;
    std::vector<std::string> parts = go::Split(*rel, "/");
    if (e.dir) {
      // A directory entry walks all of its components below root with mode 0750; the descriptor is
      // dropped at once and nothing is counted.
      auto d = openDirBelow(root, target, parts, parts.size(), e.name, 0750, owner);
      if (!d) return std::unexpected(d.error());
      continue;
    }
    // Only the top-level eula.txt matches, because the whole cleaned path is compared;
    // "config/eula.txt" is written.
    if (image && *rel == "eula.txt") continue;
    // Written as limit - declared so the sum never overflows. With limit 1000, "a" of 600 leaves
    // 400; "b" of 401 fails before it is opened, while 400 passes exactly.
    if (e.size > limit - declared) return Fail(tooBig);
    declared += e.size;
    // Opens every component except the last, the parent folder of the file.
    auto d = openDirBelow(root, target, parts, parts.size() - 1, e.name, 0750, owner);
    if (!d) return std::unexpected(d.error());
    // The room is limit - written, so the bytes really delivered are bounded even where they
    // differ from the declared sizes.
    auto n = writeEntry(za, i, e, d->fd, parts.back(), target + "/" + *rel, limit - written, tooBig, owner);
    if (!n) return std::unexpected(n.error());
    written += *n;
    ++files;
  }
  return files;
}

}  // namespace

// ZIP_CHECKCONS makes libzip check the archive's consistency on open; O_NOFOLLOW refuses a target
// that is itself a link.
Result<int> unzipSafeLimited(const std::string& zipPath, const std::string& target, uint64_t limit) {
  int zerr = 0;
  std::unique_ptr<zip_t, zipCloser> za(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!za) return Fail("keine gültige ZIP-Datei");
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return Fail("open " + target + ": " + ErrnoText(errno));
  return unpackZip(za.get(), root.fd, target, limit, "Image ist entpackt größer als 20 GB", true, {});
}

Result<int> unzipSafeAt(int archive, int targetFd, const std::string& target, uint64_t limit,
                        const std::string& tooBig, const Owner& owner) {
  int zerr = 0;
  std::unique_ptr<zip_t, zipCloser> za(zip_fdopen(archive, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  // zip_fdopen takes over the descriptor only on success, so on failure it is closed here to
  // honour the taken-over contract.
  if (!za) {
    ::close(archive);
    return Fail("keine gültige ZIP-Datei");
  }
  // Archives from users keep their layout: no wrapper is removed and eula.txt is not skipped.
  return unpackZip(za.get(), targetFd, target, limit, tooBig, false, owner);
}

}  // namespace panel::game::agent

/*
 * Wraps a libzip archive for read-only, size-capped reads of entries. Open refuses an archive that
 * names an entry twice, so a lookup by raw name has one answer. Stream locates the entry, reads it
 * in 64 KiB pieces up to the cap and hands each piece to the sink. Read collects those pieces into
 * one string.
 */
#include "update/zipfile.h"

#include <zip.h>

#include <set>


namespace panel::update {

// zip_discard closes the archive without writing any changes back.
void ZipFile::Closer::operator()(zip* z) const { zip_discard(z); }

Result<ZipFile> ZipFile::Open(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!z) return Fail("keine gültige ZIP-Datei");
  ZipFile f;
  // The handle is owned before the later checks, so each early return frees it.
  f.za_.reset(z);
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) return Fail("keine gültige ZIP-Datei");
  std::set<std::string, std::less<>> seen;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return Fail("keine gültige ZIP-Datei");
    // A false second member means the raw name was already seen.
    if (!seen.emplace(name).second) return Fail("keine gültige ZIP-Datei");
  }
  return f;
}

Status ZipFile::Stream(const std::string& name, size_t cap,
                       const std::function<Status(std::string_view)>& sink) const {
  // c_str would cut such a name at the NUL and could match a different entry.
  if (name.find('\0') != std::string::npos) return Fail("file does not exist");
  zip_int64_t idx = zip_name_locate(za_.get(), name.c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) return Fail("file does not exist");
  zip_file_t* zf = zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(idx), 0);
  if (!zf) return Failf("{}: {}", name, zip_strerror(za_.get()));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(zf, zip_fclose);
  char buf[64 * 1024];
  size_t total = 0;
  while (total < cap) {
    // With a cap of 100000, the first read asks for 65536 bytes and the second for 34464, after
    // which the loop ends.
    size_t want = std::min(sizeof buf, cap - total);
    zip_int64_t got = zip_fread(zf, buf, want);
    if (got < 0) return Failf("{}: {}", name, zip_file_strerror(zf));
    // A result of zero is the end of the entry's data.
    if (got == 0) return {};
    total += static_cast<size_t>(got);
    if (auto st = sink(std::string_view(buf, static_cast<size_t>(got))); !st) return st;
  }
  // Bytes past the cap are never read, which is not an error.
  return {};  // cut at the limit
}

Result<std::string> ZipFile::Read(const std::string& name, size_t cap) const {
  std::string out;
  auto st = Stream(name, cap, [&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace panel::update

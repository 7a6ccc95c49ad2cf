/*
 * Reads and writes gzip-compressed tar streams. untarSafe opens the archive and the target folder
 * and hands both to untarSafeAt. untarSafeAt reads 512-byte headers through gzInput and checks
 * each checksum. GNU long names and pax path and size are held until the next ordinary entry,
 * which then is either counted, made as a folder, or streamed into writeBelow. TarWriter works the
 * other way: header emits a block, preceded by a long-name entry when the name is over 100 bytes,
 * and AddFile copies a body padded to whole blocks. Finish appends two zero blocks and closes the
 * stream, so it must be the last call.
 */
#include "game/agent/tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "game/agent/safedir.h"
#include "game/agent/unzip.h"

namespace panel::game::agent {
namespace {

// Every header is one block and every body is padded up to a multiple of it.
constexpr size_t kBlock = 512;
// Long names and pax headers are read whole; real ones are far below this.
constexpr uint64_t kMaxMetaBytes = 1 << 20;
// Bounds the buffer used both for skipping bodies and for AddFile copies.
constexpr size_t kCopyChunk = 64 * 1024;

const std::string kBroken = "Archiv ist beschädigt";
const std::string kShort = "Archiv ist unvollständig";

// The header fields used, as offsets and lengths in the 512-byte block.
struct tarField {
  size_t off, len;
};
constexpr tarField kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kSum{148, 8}, kType{156, 1}, kMagic{257, 8}, kPrefix{345, 155};

// Cuts the field at its first NUL; a field with no NUL, such as a full 100-byte name, keeps all
// len bytes.
std::string_view text(const char* b, tarField f) {
  std::string_view s(b + f.off, f.len);
  return s.substr(0, s.find('\0'));
}

// An octal field (spaces and NULs around it allowed) or, with the high bit of
// the first byte set, a big-endian binary number.
bool number(const char* b, tarField f, uint64_t* out) {
  auto u = reinterpret_cast<const unsigned char*>(b + f.off);
  uint64_t v = 0;
  // Binary form: only a first byte of exactly 0x80 is taken, and the value is built from the
  // remaining len-1 bytes; the v >> 56 test refuses any value that would need more than 8 bytes.
  if (u[0] & 0x80) {
    if (u[0] != 0x80) return false;  // negative or beyond 64 bits
    for (size_t i = 1; i < f.len; ++i) {
      if (v >> 56) return false;
      v = (v << 8) | u[i];
    }
    *out = v;
    return true;
  }
  // Octal form: leading spaces are skipped and v >> 61 stops before v*8 would pass 64 bits.
  // Anything after the digits must be space or NUL, so "0000644\0" gives 420 while "12a" fails; an
  // all-blank field gives 0.
  size_t i = 0;
  while (i < f.len && u[i] == ' ') ++i;
  bool any = false;
  for (; i < f.len && u[i] >= '0' && u[i] <= '7'; ++i) {
    if (v >> 61) return false;
    v = v * 8 + (u[i] - '0');
    any = true;
  }
  for (; i < f.len; ++i) {
    if (u[i] != ' ' && u[i] != '\0') return false;
  }
  *out = any ? v : 0;
  return true;
}

// The stored sum counts its own 8 bytes as spaces; both the unsigned and the signed-char sum are
// accepted, so headers with bytes above 0x7f match either way of summing.
bool checksumOK(const char* b) {
  uint64_t want = 0;
  if (!number(b, kSum, &want)) return false;
  uint64_t sum = 0;
  int64_t ssum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool inSum = i >= kSum.off && i < kSum.off + kSum.len;
    unsigned char c = inSum ? ' ' : static_cast<unsigned char>(b[i]);
    sum += c;
    ssum += inSum ? ' ' : static_cast<signed char>(b[i]);
  }
  return sum == want || static_cast<uint64_t>(ssum) == want;
}

// The compressed input, read exactly.
class gzInput {
 public:
  // Does not own the gzFile; the gzCloser in untarSafeAt closes it.
  explicit gzInput(gzFile g) : g_(g) {}
  // Reads n bytes; an early end is kShort, a stream error kBroken.
  Status read(char* buf, size_t n) {
    while (n > 0) {
      // gzread takes an unsigned count and returns int, so each call is capped at 1 GiB to keep
      // the result representable.
      int r = gzread(g_, buf, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
      if (r < 0) return Fail(kBroken);
      // A zero read with Z_OK or Z_BUF_ERROR means the data simply ran out, reported as kShort,
      // which untarSafeAt tolerates between entries; any other zlib error is kBroken.
      if (r == 0) {
        int err = 0;
        gzerror(g_, &err);
        return Fail(err == Z_OK || err == Z_BUF_ERROR ? kShort : kBroken);
      }
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return {};
  }
  // With n == 0 the buffer is empty and nothing is read.
  Status skip(uint64_t n) {
    std::vector<char> buf(std::min<uint64_t>(n, kCopyChunk));
    while (n > 0) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      if (auto st = read(buf.data(), k); !st) return st;
      n -= k;
    }
    return {};
  }
  // Sizes above kMaxMetaBytes are refused before allocating; the trailing padding is consumed so
  // the stream stays at the next header.
  Result<std::string> readMeta(uint64_t size) {
    if (size > kMaxMetaBytes) return Fail(kBroken);
    std::string s(static_cast<size_t>(size), '\0');
    if (auto st = read(s.data(), s.size()); !st) return std::unexpected(st.error());
    if (auto st = skip(padding(size)); !st) return std::unexpected(st.error());
    return s;
  }
  // Bytes to the next block boundary: size 5 gives 507, while 0 and 512 both give 0.
  static uint64_t padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }
  // Compressed bytes consumed so far; a negative error result is reported as 0 to the progress
  // callback.
  uint64_t offset() const { return static_cast<uint64_t>(std::max<z_off_t>(gzoffset(g_), 0)); }

 private:
  gzFile g_;
};

// gzclose also closes the descriptor that gzdopen was given.
struct gzCloser {
  void operator()(gzFile g) const { gzclose(g); }
};

// The path and size a pax header sets ("<len> key=value\n" records).
Status parsePax(std::string_view data, std::string* path, std::optional<uint64_t>* size) {
  // Each record's length counts the whole record, digits, space and newline included: "20
  // path=../../etc/x\n" is exactly 20 bytes, and rec becomes "path=../../etc/x".
  while (!data.empty()) {
    size_t sp = data.find(' ');
    uint64_t len = 0;
    if (sp == std::string_view::npos || sp == 0) return Fail(kBroken);
    for (char c : data.substr(0, sp)) {
      // The length is bounded while its digits are read, so the multiplication cannot overflow.
      if (c < '0' || c > '9' || len > kMaxMetaBytes) return Fail(kBroken);
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // The record must be longer than its prefix, fit in what remains and end in a newline; "99
    // a\n" in a 5-byte body fails because 99 exceeds 5.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return Fail(kBroken);
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return Fail(kBroken);
    std::string_view key = rec.substr(0, eq), val = rec.substr(eq + 1);
    // Only path and size are kept; other keys are checked for shape and dropped, and a repeated
    // key overwrites the earlier value.
    if (key == "path") {
      *path = std::string(val);
    } else if (key == "size") {
      uint64_t v = 0;
      // At most 19 decimal digits, which always fits in 64 bits.
      if (val.empty() || val.size() > 19) return Fail(kBroken);
      for (char c : val) {
        if (c < '0' || c > '9') return Fail(kBroken);
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      *size = v;
    }
  }
  return {};
}

}  // namespace

Result<UntarResult> untarSafe(const std::string& path, const std::string& target, const UntarOptions& opt) {
  // O_NOFOLLOW makes a symlink given as the archive or as the target fail to open.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  Fd root(opt.measureOnly ? -1 : ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // `in` is closed here only because untarSafeAt, which would take it over, is not reached.
  if (root.fd < 0 && !opt.measureOnly) {
    int err = errno;
    ::close(in);
    return Fail("open " + target + ": " + ErrnoText(err));
  }
  return untarSafeAt(in, root.fd, target, opt);
}

Result<UntarResult> untarSafeAt(int in, int rootFd, const std::string& target, const UntarOptions& opt) {
  // gzdopen takes over `in`; if it fails, `in` is closed here so the descriptor is taken over on
  // every path.
  std::unique_ptr<gzFile_s, gzCloser> gz(gzdopen(in, "rb"));
  if (!gz) {
    ::close(in);
    return Fail("Archiv: kein Speicher");
  }
  gzbuffer(gz.get(), 128 * 1024);
  // True when the input is not gzip data, so an uncompressed tar is refused.
  if (gzdirect(gz.get())) return Fail("keine gültige .tar.gz-Datei");
  gzInput input(gz.get());

  struct {
    int fd;
  } root{rootFd};
  const mode_t dirMode = opt.keepExec ? 0755 : 0750;

  UntarResult res;
  // Sum of the sizes the file headers announce, checked before writing so that one oversized
  // header is refused up front; res.bytes instead counts what writeBelow reports as written.
  uint64_t declared = 0;
  // Set by 'L' and 'x' entries, applied to the next ordinary entry only, then cleared.
  std::string longName, paxPath;
  std::optional<uint64_t> paxSize;
  std::array<char, kBlock> hb{};
  // An input with no header at all stays an error instead of counting as an empty archive.
  bool first = true;
  for (;;) {
    if (opt.progress) opt.progress(input.offset());
    if (auto st = input.read(hb.data(), kBlock); !st) {
      // The end marker is sometimes left out; an archive may end between entries.
      if (st.error().text == kShort && !first && longName.empty() && paxPath.empty()) break;
      return std::unexpected(st.error());
    }
    first = false;
    const char* b = hb.data();
    // One zero block ends the reading; the second end block and anything after it are never read.
    if (std::all_of(hb.begin(), hb.end(), [](char c) { return c == 0; })) break;
    if (!checksumOK(b)) return Fail(kBroken);
    uint64_t size = 0, mode = 0;
    if (!number(b, kSize, &size) || !number(b, kMode, &mode)) return Fail(kBroken);
    char type = b[kType.off];
    // 'K' and 'g' bodies are read and dropped; only 'L' and 'x' change the next entry.
    if (type == 'L' || type == 'x' || type == 'K' || type == 'g') {
      auto meta = input.readMeta(size);
      if (!meta) return std::unexpected(meta.error());
      if (type == 'L') longName = meta->substr(0, meta->find('\0'));
      if (type == 'x') {
        if (auto st = parsePax(*meta, &paxPath, &paxSize); !st) return std::unexpected(st.error());
      }
      continue;
    }
    std::string name;
    // Name precedence: pax path, then GNU long name, then the header name joined to the ustar
    // prefix with "/".
    if (!paxPath.empty()) {
      name = paxPath;
    } else if (!longName.empty()) {
      name = longName;
    } else {
      name = std::string(text(b, kName));
      std::string_view prefix = text(b, kPrefix);
      if (text(b, kMagic).starts_with("ustar") && !prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    // The pax size overrides the header size for the body length and the limit checks.
    if (paxSize) size = *paxSize;
    longName.clear();
    paxPath.clear();
    paxSize.reset();
    // A long-name or pax body can carry an embedded NUL; such names, and empty ones, are broken.
    if (name.find('\0') != std::string::npos || name.empty()) return Fail(kBroken);

    // '0', NUL and '7' are written as plain files and '5' as folders; every other type is skipped
    // or refused below.
    const bool regular = type == '0' || type == '\0' || type == '7';
    const bool dir = type == '5';
    if (!regular && !dir) {
      // Links, devices and pipes never reach the disk; a hard link could name
      // any file of the machine.
      if (type < '1' || type > '6') return Fail("Archiv enthält einen unbekannten Eintragstyp: " + name);
      // The body and its padding are skipped so the next header is read in step.
      if (auto st = input.skip(size + gzInput::padding(size)); !st) return std::unexpected(st.error());
      continue;
    }
    auto rel = entryPath(name, "");
    if (!rel) return std::unexpected(rel.error());
    // An empty relative path names the target itself, as "./" does: this is harmless for a folder
    // but refused for a file.
    if (rel->empty()) {
      if (!dir) return Fail(unsafePath(name));
      if (auto st = input.skip(size + gzInput::padding(size)); !st) return std::unexpected(st.error());
      continue;
    }
    if (opt.measureOnly) {
      if (!dir) {
        // Written as size > limit - min(bytes, limit) so it cannot wrap: with limit 2048 and 1500
        // bytes counted, a 600-byte file fails because 600 > 548.
        if (size > opt.limit - std::min(res.bytes, opt.limit)) return Fail(opt.tooBig);
        res.bytes += size;
        ++res.files;
      }
      if (auto st = input.skip(size + gzInput::padding(size)); !st) return std::unexpected(st.error());
      continue;
    }
    // A folder entry opens all of its components; a file entry opens all but the last, which
    // writeBelow creates.
    std::vector<std::string> parts = go::Split(*rel, "/");
    if (dir) {
      auto d = openDirBelow(root.fd, target, parts, parts.size(), name, dirMode, opt.owner);
      if (!d) return std::unexpected(d.error());
      if (auto st = input.skip(size + gzInput::padding(size)); !st) return std::unexpected(st.error());
      continue;
    }
    if (size > opt.limit - std::min(declared, opt.limit)) return Fail(opt.tooBig);
    declared += size;
    auto d = openDirBelow(root.fd, target, parts, parts.size() - 1, name, dirMode, opt.owner);
    if (!d) return std::unexpected(d.error());
    // With keepExec, any x bit in the header mode gives 0755 and none gives 0644; otherwise every
    // file is 0640.
    mode_t fileMode = opt.keepExec ? ((mode & 0111) ? 0755 : 0644) : 0640;
    uint64_t left = size;
    // Gives writeBelow at most the `left` bytes of this body and returns 0 once they are used up,
    // so it never reads into the next header.
    auto read = [&](char* buf, size_t cap) -> Result<size_t> {
      size_t n = static_cast<size_t>(std::min<uint64_t>(cap, left));
      if (n == 0) return size_t{0};
      if (auto st = input.read(buf, n); !st) return std::unexpected(st.error());
      left -= n;
      return n;
    };
    auto n = writeBelow(d->fd, parts.back(), target + "/" + *rel, fileMode, opt.limit - res.bytes, opt.tooBig, read, opt.owner);
    if (!n) return std::unexpected(n.error());
    // The body was consumed through the read callback, so only its padding remains to skip.
    if (auto st = input.skip(gzInput::padding(size)); !st) return std::unexpected(st.error());
    res.bytes += *n;
    ++res.files;
  }
  return res;
}

// ---- writing ---------------------------------------------------------------

namespace {

// Writes len-1 zero-padded octal digits and a NUL; a mode of 0644 in the 8-byte field becomes
// "0000644\0".
void putOctal(char* b, tarField f, uint64_t v) {
  // f.len-1 digits and a NUL.
  std::string s(f.len - 1, '0');
  for (size_t i = s.size(); i-- > 0 && v;) {
    s[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  std::memcpy(b + f.off, s.data(), s.size());
  b[f.off + f.len - 1] = '\0';
}

void putNumber(char* b, tarField f, uint64_t v) {
  // Values that fit in len-1 octal digits stay octal; in the 12-byte size field that is below
  // 8^11, or 8 GiB. Larger values use the 0x80-led big-endian form that number() reads back.
  if (v < (uint64_t{1} << (3 * (f.len - 1)))) return putOctal(b, f, v);
  auto u = reinterpret_cast<unsigned char*>(b + f.off);
  std::memset(u, 0, f.len);
  u[0] = 0x80;
  for (size_t i = f.len; i-- > 1 && v;) {
    u[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

gzFile gzOf(void* p) { return static_cast<gzFile>(p); }

}  // namespace

// The level is clamped and put into the mode string, so level 12 gives "wb9"; fd is closed if
// gzdopen fails, which means Open takes over fd in every case.
Result<std::unique_ptr<TarWriter>> TarWriter::Open(int fd, int level) {
  std::string m = "wb" + std::to_string(std::clamp(level, 1, 9));
  gzFile g = gzdopen(fd, m.c_str());
  if (!g) {
    ::close(fd);
    return Fail("Archiv anlegen: kein Speicher");
  }
  gzbuffer(g, 256 * 1024);
  return std::unique_ptr<TarWriter>(new TarWriter(g));
}

// Finish sets gz_ to null, so only a writer that was never finished closes here: no end blocks are
// written and any error is lost.
TarWriter::~TarWriter() {
  if (gz_) gzclose(gzOf(gz_));
}

// Same 1 GiB cap per call as reading; a short gzwrite reports errno when zlib says Z_ERRNO, and
// zlib's own message otherwise.
Status TarWriter::put(const char* data, size_t n) {
  while (n > 0) {
    unsigned k = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
    if (gzwrite(gzOf(gz_), data, k) != static_cast<int>(k)) {
      int err = 0;
      const char* msg = gzerror(gzOf(gz_), &err);
      return Fail("Archiv schreiben: " + (err == Z_ERRNO ? ErrnoText(errno) : std::string(msg ? msg : "Fehler")));
    }
    data += k;
    n -= k;
  }
  return {};
}

Status TarWriter::header(std::string_view name, char type, uint64_t size, mode_t mode, int64_t mtime) {
  // A longer name first gets its own 'L' entry whose body is the full name plus a NUL, padded to a
  // block; a 150-byte name gives a 151-byte body padded to 512. The real header then keeps the
  // first 100 bytes.
  if (name.size() > 100) {
    std::string data(name);
    data += '\0';
    if (auto st = header("././@LongLink", 'L', data.size(), 0644, 0); !st) return st;
    data.resize(data.size() + (kBlock - data.size() % kBlock) % kBlock, '\0');
    if (auto st = put(data.data(), data.size()); !st) return st;
    name = name.substr(0, 100);
  }
  std::array<char, kBlock> b{};
  std::memcpy(b.data() + kName.off, name.data(), name.size());
  // Owner and group are always stored as 0.
  putOctal(b.data(), kMode, mode & 07777);
  putOctal(b.data(), kUid, 0);
  putOctal(b.data(), kGid, 0);
  putNumber(b.data(), kSize, size);
  // Negative mtimes are stored as 0.
  putNumber(b.data(), kMtime, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  b[kType.off] = type;
  // Eight bytes of "ustar  " plus NUL fill both the magic and version fields in the GNU form.
  std::memcpy(b.data() + kMagic.off, "ustar  ", 8);
  // The sum is taken with its field as spaces, then stored as six digits, a NUL and a space:
  // putOctal with length 7 writes the digits and the NUL, and the space is set after it.
  std::memset(b.data() + kSum.off, ' ', kSum.len);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  putOctal(b.data(), tarField{kSum.off, 7}, sum);
  b[kSum.off + 7] = ' ';
  return put(b.data(), b.size());
}

Status TarWriter::AddDir(std::string_view name, mode_t mode, int64_t mtime) {
  // The trailing "/" marks the entry as a folder name in the archive.
  return header(std::string(name) + "/", '5', 0, mode, mtime);
}

Status TarWriter::AddFile(std::string_view name, int fd, uint64_t size, mode_t mode, int64_t mtime,
                          const std::function<void(uint64_t)>& progress) {
  if (auto st = header(name, '0', size, mode, mtime); !st) return st;
  std::vector<char> buf(kCopyChunk);
  uint64_t done = 0;
  bool ended = false;
  // pread at offset `done` leaves fd's own offset alone, and EINTR retries the chunk. Once pread
  // returns 0, every later chunk is zeros, so a 3-byte file announced as 10 bytes gives "abc" and
  // 7 NULs. Bytes past size are never read.
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    ssize_t r = 0;
    if (!ended) {
      r = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail("read " + std::string(name) + ": " + ErrnoText(errno));
    }
    if (r == 0) {
      ended = true;
      std::memset(buf.data(), 0, want);
      r = static_cast<ssize_t>(want);
    }
    if (auto st = put(buf.data(), static_cast<size_t>(r)); !st) return st;
    done += static_cast<uint64_t>(r);
    if (progress) progress(static_cast<uint64_t>(r));
  }
  static const std::array<char, kBlock> zeros{};
  return put(zeros.data(), (kBlock - size % kBlock) % kBlock);
}

Status TarWriter::Finish() {
  // Two zero blocks end the archive. gzclose runs even when writing them failed, and errno is
  // saved right after it so the message reflects the close. gz_ is cleared so the destructor does
  // not close the stream again.
  static const std::array<char, 2 * kBlock> zeros{};
  Status st = put(zeros.data(), zeros.size());
  int rc = gzclose(gzOf(gz_));
  int err = errno;
  gz_ = nullptr;
  if (!st) return st;
  if (rc != Z_OK) return Fail("Archiv schreiben: " + (rc == Z_ERRNO ? ErrnoText(err) : std::string("Fehler")));
  return {};
}

}  // namespace panel::game::agent

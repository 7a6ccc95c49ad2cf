/*
 * Implements the file manager for one game server's folder: listing, reading and writing text,
 * making folders, and moving and deleting entries. Each action decodes its parameters and opens
 * the server folder as a root descriptor. It then resolves the client's relative path below that
 * root, using openat2 with links refused where the kernel offers it, and otherwise a walk one
 * component at a time with O_NOFOLLOW. Entries are then handled only through their parent folder's
 * descriptor and their last name. Text writes go through a hidden temporary file and a rename,
 * guarded by a SHA-256 version of the content the client last read.
 */
#include "game/agent/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "agent/registry.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/timeutil.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

// Entries one listing returns; a folder with more is shown cut.
constexpr size_t kMaxListed = 10000;
// Folders deep below one another that a removal descends (each level holds
// a descriptor).
constexpr int kMaxDepth = 256;
// Longest relative path accepted, checked before leading and trailing slashes are trimmed.
constexpr size_t kMaxPathBytes = 4096;

// Process-wide switch. It is cleared for good the first time openat2 reports ENOSYS, and it is
// atomic because file actions may run at the same time.
std::atomic<bool> g_openat2{true};

const char* kViaLink = "Pfad führt über einen Link – nicht erlaubt";
const char* kBadPath = "ungültiger Pfad";

// The length of the UTF-8 sequence at s[i] if it is valid and not a control
// character (C0, DEL, C1), else 0.
size_t goodRune(std::string_view s, size_t i) {
  // Example: "é" is C3 A9. The lead byte gives n=2 and r=3, the loop gives r=(3<<6)|0x29=0xE9, and
  // 0xE9 is at least 0x80, so the result is 2.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 0;
  if (c < 0x80) return 1;
  size_t n;
  uint32_t r, min;
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF, and
  // UTF-16 surrogates.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  // C1 controls arrive as C2 80..C2 9F and decode to 0x80..0x9F.
  if (r >= 0x80 && r <= 0x9F) return 0;
  return n;
}

// A name as the listing shows it: every byte that is not part of a valid,
// printable UTF-8 character becomes U+FFFD.
std::string shownName(std::string_view s, bool* odd) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = goodRune(s, i);
    if (n == 0) {
      // One U+FFFD replaces each bad byte, not each bad sequence. *odd is only ever set, so the
      // caller must start it as false.
      out += "\xEF\xBF\xBD";
      *odd = true;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Text the editor takes: UTF-8 without NUL (tabs and line ends are fine).
bool textOK(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7f)) {
      ++i;
      continue;
    }
    if (c == 0) return false;
    if (c < 0x80) {  // other C0 controls and DEL: seen in real configs, kept
      ++i;
      continue;
    }
    size_t n = goodRune(s, i);
    if (n == 0) {
      // C1 characters are valid UTF-8 text too.
      if (i + 1 < s.size() && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
        i += 2;
        continue;
      }
      // Any other invalid byte means the data is not UTF-8 text.
      return false;
    }
    i += n;
  }
  return true;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // Lowercase hex, two digits per digest byte. SHA-256 gives 64 characters, the form writeText
    // compares against.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

Error errnoError(int err, std::string_view what) {
  switch (err) {
    case ENOENT: return Error(std::string(what) + " nicht gefunden", ErrorKind::NotFound);
    case ELOOP:
    // openat2 reports a refused symlink as ELOOP and a path leaving the root as EXDEV. The walk in
    // openDirAt maps link components to ELOOP, so both read as a link refusal.
    case EXDEV: return Error(kViaLink);
    case ENOTDIR: return Error(std::string(what) + ": ein Teil des Pfads ist kein Ordner");
    case EEXIST:
    case ENOTEMPTY: return Error("„" + std::string(what) + "“ existiert bereits");
    case ENOSPC:
    case EDQUOT: return Error("nicht genug freier Speicher");
    case EACCES:
    case EPERM: return Error(std::string(what) + ": keine Berechtigung");
    default: return Error(std::string(what) + ": " + ErrnoText(err));
  }
}

long openat2Call(int dir, const char* path, uint64_t flags) {
  open_how how{};
  how.flags = flags;
  // The kernel resolves the whole path in one call. It refuses any symlink, magic link or escape
  // above dir, which replaces the walk's per-component O_NOFOLLOW.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Joins the first n parts with "/". For n=0 the result is empty, and error texts use it to name
// the path up to a failing step.
std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += "/";
    s += parts[i];
  }
  return s;
}

// The parent folder of a path that names an entry (at least one component)
// and the entry's name.
struct located {
  Fd dir;
  std::string name;
};

// Example: "world/region/r.0.0.mca" opens "world/region" below root and returns the name
// "r.0.0.mca". An empty path, which is the root itself, is refused because it has no parent.
Result<located> locate(int root, std::string_view path) {
  auto parts = splitRelPath(path);
  if (!parts) return std::unexpected(parts.error());
  if (parts->empty()) return Fail(kBadPath);
  auto dir = openDirAt(root, *parts, parts->size() - 1);
  if (!dir) return std::unexpected(dir.error());
  return located{std::move(*dir), parts->back()};
}

// The owner new entries get: the server folder's.
Owner folderOwner(int root) {
  struct stat st{};
  Owner o;
  // If fstat fails, the Owner stays as constructed, and callers check owner.set() before changing
  // ownership.
  if (::fstat(root, &st) == 0) o.uid = st.st_uid, o.gid = st.st_gid;
  return o;
}

// Replaces dir/name with content through a fresh hidden name, owned by owner,
// with mode.
Status replaceAt(int dir, const std::string& name, std::string_view content, mode_t mode, const Owner& owner) {
  std::string tmp;
  Fd out;
  // O_EXCL never reuses an existing name. On EEXIST the next attempt number is tried, and after
  // the counter passes 100 the loop gives up with the last error.
  for (int attempt = 0; !out; ++attempt) {
    tmp = ".redazedivu-save-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    out.reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && (errno != EEXIST || attempt > 100)) return std::unexpected(errnoError(errno, name));
  }
  // Every failure after creation closes and removes the temporary file, so nothing is left half
  // written under the hidden name. The error always names the target, not the temporary name.
  auto drop = [&](int err) -> Status {
    out.reset();
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(errnoError(err, name));
  };
  if (int err = WriteAll(out.fd, content); err != 0) return drop(err);
  if (owner.set() && ::fchown(out.fd, owner.uid, owner.gid) != 0) return drop(errno);
  // fsync runs before the rename, so the name never points at content that is not yet on disk. The
  // rename then replaces the old file in one step.
  if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) return drop(errno);
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return drop(errno);
  return {};
}

// Removes every entry below the open folder dir (depth levels above it),
// never following a link; names are taken as the folder lists them.
Status emptyFolder(int dir, int depth) {
  // Each recursion level keeps its folder descriptor open, so the depth cap bounds the number of
  // descriptors held at once.
  if (depth > kMaxDepth) return Fail("Ordner ist zu tief verschachtelt");
  for (int pass = 0; pass < 1000; ++pass) {
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate is
    // used and dir stays open for the fstatat and unlinkat calls.
    int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail("dup: " + ErrnoText(errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return Fail("opendir: " + ErrnoText(errno));
    }
    ::rewinddir(d);
    bool any = false;
    Status failed;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      any = true;
      struct stat st{};
      // An entry that vanished after readdir is skipped but still counts in any, so the next pass
      // checks again.
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;  // swapped meanwhile: seen again in the next pass
        if (auto r = emptyFolder(sub.fd, depth + 1); !r) {
          failed = r;
          break;
        }
        if (::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
          bool odd = false;
          failed = Fail(shownName(n, &odd) + ": " + ErrnoText(errno));
          break;
        }
      } else if (::unlinkat(dir, e->d_name, 0) != 0 && errno != ENOENT) {
        bool odd = false;
        failed = Fail(shownName(n, &odd) + ": " + ErrnoText(errno));
        break;
      }
    }
    ::closedir(d);
    // Stops at the first error. Otherwise another pass follows until one finds the folder empty,
    // so entries added or skipped during a pass are caught. After 1000 passes that still find
    // entries, it gives up.
    if (!failed) return failed;
    if (!any) return {};
  }
  return Fail("Ordner wird laufend neu befüllt");
}

}  // namespace

bool fileNameOK(std::string_view name) {
  // 255 bytes is the usual per-name limit of Linux filesystems. "." and ".." are refused so a path
  // can never step out of or stay on its folder.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '/') return false;
    size_t n = goodRune(name, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<std::vector<std::string>> splitRelPath(std::string_view path) {
  // Leading and trailing slashes are dropped, so "/", "" and "//" all yield no parts, meaning the
  // server folder itself.
  if (path.size() > kMaxPathBytes) return Fail(kBadPath);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  for (const auto& p : go::Split(path, "/")) {
    // Each component must pass fileNameOK, so "..", "." and names with control or invalid UTF-8
    // bytes refuse the whole path.
    if (!fileNameOK(p)) return Fail(kBadPath);
    parts.push_back(p);
  }
  return parts;
}

bool filesUseOpenat2() { return g_openat2.load(); }
void setFilesOpenat2ForTest(bool on) { g_openat2 = on; }

Result<Fd> openServerRoot(std::string_view id) {
  if (!ValidID(id)) return Fail("ungültige Server-ID");
  // O_NOFOLLOW refuses a server folder that is itself a link. Any failure to open, whatever the
  // cause, is reported as NotFound.
  Fd fd(::open(serverDir(id).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(ErrorKind::NotFound, "Serverordner nicht gefunden");
  return fd;
}

Result<Fd> openDirAt(int root, const std::vector<std::string>& parts, size_t n) {
  constexpr uint64_t kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (n == 0) {
    // For n=0 the caller still gets its own descriptor, a duplicate of root, so it can close it
    // without closing root.
    Fd d(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!d) return Fail("dup: " + ErrnoText(errno));
    return d;
  }
  const std::string rel = joinParts(parts, n);
  if (g_openat2) {
    long fd = openat2Call(root, rel.c_str(), kDirFlags);
    // On success the whole path is resolved in one call and the walk is skipped.
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // A refusal is worded by the walk below, which names the step that failed.
    if (errno == ENOSYS) g_openat2 = false;  // an older kernel: the walk from now on
  }
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Fail("dup: " + ErrnoText(errno));
  for (size_t k = 0; k < n; ++k) {
    // The walk opens one component at a time below the previous descriptor. Each step refuses a
    // link, so the result matches openat2's rules on kernels without it.
    int next = ::openat(cur.fd, parts[k].c_str(), static_cast<int>(kDirFlags));
    if (next < 0) {
      int err = errno;
      struct stat st{};
      // Whatever errno the open gave, a component that is a link is reported as ELOOP, which
      // becomes the link refusal. The error names the path up to the failing step: with parts
      // {a,b,c} and a failure at b, it names "a/b".
      if (::fstatat(cur.fd, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      return std::unexpected(errnoError(err, joinParts(parts, k + 1)));
    }
    cur.reset(next);
  }
  return cur;
}

Result<Fd> openRegularAt(int dir, const std::string& name, struct stat* st) {
  // Looked at before it is opened, so a pipe or device is never opened; the
  // open does not wait (O_NONBLOCK) and is checked again, in case the entry
  // was swapped in between.
  if (::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errnoError(errno, name));
  if (S_ISLNK(st->st_mode)) return Fail(kViaLink);
  if (S_ISDIR(st->st_mode)) return Fail("„" + name + "“ ist ein Ordner");
  if (!S_ISREG(st->st_mode)) return Fail("„" + name + "“ ist keine normale Datei");
  // A file with several hard links may share its inode with a file outside the server folder, so
  // such files are refused.
  if (st->st_nlink > 1) return Fail("„" + name + "“ hat mehrere harte Links – aus Sicherheitsgründen gesperrt");
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(errnoError(errno == ELOOP ? ELOOP : errno, name));
  struct stat now{};
  // Comparing device and inode of the opened descriptor with the first fstatat detects a swap
  // between the two calls. The size and other fields in *st then come from the opened file.
  if (::fstat(fd.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_nlink > 1 || now.st_ino != st->st_ino ||
      now.st_dev != st->st_dev) {
    return Fail("„" + name + "“ wurde während des Öffnens ausgetauscht");
  }
  *st = now;
  return fd;
}

Result<uint64_t> freeBytes(int fd) {
  struct statvfs v{};
  if (::fstatvfs(fd, &v) != 0) return Fail("statvfs: " + ErrnoText(errno));
  // f_bavail counts the blocks free to unprivileged users, which is fewer than f_bfree when blocks
  // are reserved for root.
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

Status checkSpace(int fd, uint64_t need) {
  auto free = freeBytes(fd);
  if (!free) return std::unexpected(free.error());
  // A little is kept back for the game's own writes (logs, world saves).
  constexpr uint64_t kReserve = 64 << 20;
  // Example: need 10 MB with 70 MB free gives 10+64 = 74 > 70, so the call fails with "70 MB frei,
  // 74 MB nötig".
  if (need + kReserve > *free) {
    return Failf("nicht genug freier Speicher ({} MB frei, {} MB nötig)", *free >> 20, (need + kReserve) >> 20);
  }
  return {};
}

Result<FileList> listFiles(int root, std::string_view path) {
  auto parts = splitRelPath(path);
  if (!parts) return std::unexpected(parts.error());
  // All parts are opened, not just the parent, because the listed path is itself the folder.
  auto dir = openDirAt(root, *parts, parts->size());
  if (!dir) return std::unexpected(dir.error());
  FileList out;
  // Path is given back in normalised form, with no leading, trailing or doubled slashes.
  out.Path = joinParts(*parts, parts->size());
  int dup = ::fcntl(dir->fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return Fail("Ordner nicht lesbar: " + ErrnoText(errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Truncated is set only when at least one more entry exists after the cap. Entries are cut in
    // readdir order, before sorting, so a cut listing is not the first 10000 names alphabetically.
    if (out.Entries.size() >= kMaxListed) {
      out.Truncated = true;
      break;
    }
    struct stat st{};
    // Entries that vanish between readdir and fstatat are left out. Links are examined themselves,
    // never followed.
    if (::fstatat(dir->fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry fe;
    fe.Name = shownName(n, &fe.Odd);
    fe.Type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
    fe.Size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    fe.Modified = Time::Unix(st.st_mtim.tv_sec).Format();
    out.Entries.push_back(std::move(fe));
  }
  ::closedir(d);
  // Folders come first, then names in byte order of the shown name.
  std::sort(out.Entries.begin(), out.Entries.end(), [](const FileEntry& a, const FileEntry& b) {
    bool ad = a.Type == "dir", bd = b.Type == "dir";
    if (ad != bd) return ad;
    return a.Name < b.Name;
  });
  return out;
}

Result<FileText> readText(int root, std::string_view path) {
  auto loc = locate(root, path);
  if (!loc) return std::unexpected(loc.error());
  struct stat st{};
  auto fd = openRegularAt(loc->dir.fd, loc->name, &st);
  if (!fd) return std::unexpected(fd.error());
  // The size is checked twice: once from the stat before any read, and again on the bytes read
  // with a limit one byte higher, which catches a file that grew after the stat.
  if (static_cast<uint64_t>(st.st_size) > kMaxTextBytes) {
    return Fail("Datei ist größer als 2 MB – zum Bearbeiten bitte herunterladen");
  }
  auto data = ReadFdLimit(fd->fd, kMaxTextBytes + 1);
  if (!data) return std::unexpected(data.error());
  if (data->size() > kMaxTextBytes) return Fail("Datei ist größer als 2 MB – zum Bearbeiten bitte herunterladen");
  if (!textOK(*data)) return Fail("keine Textdatei (kein UTF-8) – bitte herunterladen");
  FileText t;
  // The version is the SHA-256 of exactly the returned bytes. writeText compares it with the
  // file's current hash, so a change made in between is detected.
  t.Version = sha256Hex(*data);
  t.Size = data->size();
  t.Content = std::move(*data);
  return t;
}

Result<FileText> writeText(int root, std::string_view path, std::string_view content, std::string_view version) {
  if (content.size() > kMaxTextBytes) return Fail("Text ist größer als 2 MB");
  if (!textOK(content)) return Fail("Text ist kein gültiges UTF-8");
  auto loc = locate(root, path);
  if (!loc) return std::unexpected(loc.error());
  // New files get 0640. An existing file keeps its permission bits, with no special bits.
  mode_t mode = 0640;
  struct stat st{};
  if (::fstatat(loc->dir.fd, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // An empty version means "create", so an existing entry of any type is refused rather than
    // overwritten.
    if (version.empty()) return Fail("„" + loc->name + "“ existiert bereits");
    auto fd = openRegularAt(loc->dir.fd, loc->name, &st);
    if (!fd) return std::unexpected(fd.error());
    auto cur = ReadFdLimit(fd->fd, kMaxTextBytes + 1);
    if (!cur) return std::unexpected(cur.error());
    // A client that read the file before another change sends an outdated hash, and its write is
    // refused so the other change is not lost.
    if (sha256Hex(*cur) != version) {
      return Fail("Die Datei wurde inzwischen geändert – bitte neu laden (deine Änderungen gehen sonst verloren)");
    }
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(errnoError(errno, loc->name));
  } else if (!version.empty()) {
    return Fail("Die Datei wurde inzwischen gelöscht – bitte neu laden");
  }
  if (auto s = checkSpace(loc->dir.fd, content.size()); !s) return std::unexpected(s.error());
  // New and replaced files get the server folder's owner, not the agent's.
  if (auto s = replaceAt(loc->dir.fd, loc->name, content, mode, folderOwner(root)); !s) {
    return std::unexpected(s.error());
  }
  FileText t;
  // The returned version is the hash of the new content, ready for the next write.
  t.Version = sha256Hex(content);
  t.Size = content.size();
  return t;
}

Status makeFolder(int root, std::string_view path) {
  auto loc = locate(root, path);
  if (!loc) return std::unexpected(loc.error());
  // mkdirat refuses an existing entry with EEXIST, which becomes the "existiert bereits" message.
  if (::mkdirat(loc->dir.fd, loc->name.c_str(), 0750) != 0) return std::unexpected(errnoError(errno, loc->name));
  // The owner changes on the folder's own descriptor, and only while it is
  // still the one just made (root's), never by name.
  Fd made(::openat(loc->dir.fd, loc->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  Owner o = folderOwner(root);
  // The owner changes only if the folder is still owned by the process's effective user, so an
  // entry swapped in by someone else keeps its owner.
  if (made && o.set() && ::fstat(made.fd, &st) == 0 && st.st_uid == ::geteuid()) {
    (void)::fchown(made.fd, o.uid, o.gid);
  }
  return {};
}

Status moveEntry(int root, std::string_view from, std::string_view to) {
  auto a = locate(root, from);
  if (!a) return std::unexpected(a.error());
  auto b = locate(root, to);
  if (!b) return std::unexpected(b.error());
  struct stat st{};
  // The source is checked first, so a missing source is reported under its own name. Later rename
  // errors name the target.
  if (::fstatat(a->dir.fd, a->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError(errno, a->name));
  }
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting an existing target.
  if (::renameat2(a->dir.fd, a->name.c_str(), b->dir.fd, b->name.c_str(), RENAME_NOREPLACE) != 0) {
    // The rename fails with EINVAL when a folder is moved into its own subtree.
    if (errno == EINVAL) return Fail("Ein Ordner kann nicht in sich selbst verschoben werden");
    return std::unexpected(errnoError(errno, b->name));
  }
  return {};
}

Status deleteEntry(int root, std::string_view path) {
  auto loc = locate(root, path);
  if (!loc) return std::unexpected(loc.error());
  struct stat st{};
  if (::fstatat(loc->dir.fd, loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError(errno, loc->name));
  }
  // A folder is emptied through its own descriptor and then removed. Anything else, including a
  // link, is unlinked itself and never followed.
  if (S_ISDIR(st.st_mode)) {
    Fd sub(::openat(loc->dir.fd, loc->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return std::unexpected(errnoError(errno, loc->name));
    if (auto s = emptyFolder(sub.fd, 0); !s) return s;
    if (::unlinkat(loc->dir.fd, loc->name.c_str(), AT_REMOVEDIR) != 0) {
      return std::unexpected(errnoError(errno, loc->name));
    }
    return {};
  }
  if (::unlinkat(loc->dir.fd, loc->name.c_str(), 0) != 0) return std::unexpected(errnoError(errno, loc->name));
  return {};
}

// ---- actions ---------------------------------------------------------------

namespace {

template <class P>
Result<std::pair<P, Fd>> begin(std::string_view params) {
  P p;
  if (auto s = panel::agent::Decode(params, p); !s) return std::unexpected(s.error());
  auto root = openServerRoot(p.ID);
  if (!root) return std::unexpected(root.error());
  return std::pair<P, Fd>{std::move(p), std::move(*root)};
}

}  // namespace

// The file actions ignore the machine and the test flag, so a test run still reads or changes the
// real files.
Result<FileList> filesListAction(Machine&, bool, std::string_view params) {
  auto b = begin<FilePathParams>(params);
  if (!b) return std::unexpected(b.error());
  return listFiles(b->second.fd, b->first.Path);
}

Result<FileText> filesReadAction(Machine&, bool, std::string_view params) {
  auto b = begin<FilePathParams>(params);
  if (!b) return std::unexpected(b.error());
  return readText(b->second.fd, b->first.Path);
}

Result<FileText> filesWriteAction(Machine&, bool, std::string_view params) {
  auto b = begin<FileWriteParams>(params);
  if (!b) return std::unexpected(b.error());
  return writeText(b->second.fd, b->first.Path, b->first.Content, b->first.Version);
}

Status filesMkdirAction(Machine&, bool, std::string_view params) {
  auto b = begin<FilePathParams>(params);
  if (!b) return std::unexpected(b.error());
  return makeFolder(b->second.fd, b->first.Path);
}

Status filesMoveAction(Machine&, bool, std::string_view params) {
  auto b = begin<FileMoveParams>(params);
  if (!b) return std::unexpected(b.error());
  return moveEntry(b->second.fd, b->first.From, b->first.To);
}

Status filesDeleteAction(Machine&, bool, std::string_view params) {
  auto b = begin<FilePathParams>(params);
  if (!b) return std::unexpected(b.error());
  return deleteEntry(b->second.fd, b->first.Path);
}

}  // namespace panel::game::agent

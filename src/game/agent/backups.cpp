// Backups of game servers: making one (with the console's save dance for a
// running server), the retention tiers, listing, deleting and restoring.
#include "game/agent/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "agent/machine.h"
#include "agent/registry.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/identity.h"
#include "core/paths.h"
#include "game/agent/running.h"
#include "game/agent/safedir.h"
#include "game/agent/serverfiles.h"
#include "game/agent/spec.h"
#include "game/agent/tarball.h"

namespace panel::game::agent {
namespace {

constexpr int64_t kDay = 86400;
// Folders deeper than this are not followed (a world is a few levels deep).
constexpr int kMaxDepth = 64;
constexpr std::chrono::milliseconds kSavePoll{250};
constexpr size_t kLogScanBytes = 256 * 1024;
constexpr std::chrono::milliseconds kSystemctlTimeout{120000};

// One backup or restore per server at a time.
std::mutex busyMu;
std::set<std::string> busy;

class busyGuard {
 public:
  static std::shared_ptr<busyGuard> Take(const std::string& id) {
    std::lock_guard<std::mutex> l(busyMu);
    if (!busy.insert(id).second) return nullptr;
    return std::shared_ptr<busyGuard>(new busyGuard(id));
  }
  ~busyGuard() {
    std::lock_guard<std::mutex> l(busyMu);
    busy.erase(id_);
  }

 private:
  explicit busyGuard(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// One folder or regular file met by the walk; rel is valid during the call.
struct entry {
  std::string_view rel;
  bool dir = false;
  int parent = -1;          // the open folder that holds it
  const char* name = nullptr;  // its name there
  uint64_t size = 0;
  mode_t mode = 0;
  int64_t mtime = 0;
};
using visitor = std::function<Status(const entry&)>;

// Walks the folders and regular files owned by uid below dirfd (uid -1: any
// owner) in the order the folder lists them, never through a link, a folder
// before what it holds. Nothing is collected: each level holds only its open
// folder, so memory stays flat however many entries there are; rel grows and
// shrinks with the depth.
Status walkTree(int dirfd, std::string& rel, uid_t uid, int depth, const visitor& visit) {
  if (depth > kMaxDepth) return {};
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return Fail("open " + (rel.empty() ? std::string(".") : rel) + ": " + ErrnoText(errno));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  // The copy shares its position with dirfd, which an earlier walk may have
  // left at the end.
  ::rewinddir(d);
  const size_t base = rel.size();
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (uid != static_cast<uid_t>(-1) && st.st_uid != uid) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (base > 0) rel += '/';
    rel += n;
    Status res;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd >= 0) {
        res = visit({rel, true, dirfd, n, 0, st.st_mode & 07777, st.st_mtim.tv_sec});
        if (res) res = walkTree(sub.fd, rel, uid, depth + 1, visit);
      }
    } else {
      res = visit({rel, false, dirfd, n, static_cast<uint64_t>(st.st_size), st.st_mode & 07777, st.st_mtim.tv_sec});
    }
    rel.resize(base);
    if (!res) return res;
  }
  return {};
}

// Counts one entry against the caps.
Status countEntry(FolderTally& t, const entry& e, const BackupCaps& caps) {
  ++t.entries;
  t.pathBytes += e.rel.size();
  if (!e.dir) {
    ++t.files;
    t.bytes += e.size;
  }
  if (t.entries > caps.entries) {
    return Failf("Sicherung abgelehnt: der Server-Ordner hat mehr als {} Einträge", caps.entries);
  }
  if (t.pathBytes > caps.pathBytes) {
    return Failf("Sicherung abgelehnt: die Pfade im Server-Ordner sind zusammen länger als {} MB",
                 caps.pathBytes >> 20);
  }
  return {};
}

std::string mb(uint64_t b) { return fmt::format("{:.1f} MB", static_cast<double>(b) / 1e6); }

uint64_t freeBytes(const std::string& path) {
  struct statvfs v{};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// The panel's group may read the backups (the web panel streams downloads).
gid_t panelGroup() {
  struct group* g = ::getgrnam(std::string(Slug).c_str());
  return g ? g->gr_gid : 0;
}

Status makeBackupDir(const std::string& id) {
  for (const std::string& d : {backupsRoot(), backupDir(id)}) {
    if (::mkdir(d.c_str(), 0750) != 0 && errno != EEXIST) return Fail("mkdir " + d + ": " + ErrnoText(errno));
    struct stat st{};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(d + " ist kein Ordner");
    ::chown(d.c_str(), 0, panelGroup());
    ::chmod(d.c_str(), 0750);
  }
  return {};
}

// The size of the server's latest.log (0 when there is none).
uint64_t logSize(const std::string& id) {
  Fd fd(openServerFile(serverDir(id), {"logs", "latest.log"}));
  struct stat st{};
  return fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Whether the log written since offset holds needle.
bool logSince(const std::string& id, uint64_t offset, std::string_view needle) {
  Fd fd(openServerFile(serverDir(id), {"logs", "latest.log"}));
  struct stat st{};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < offset) offset = 0;  // a new log was begun
  std::string buf(static_cast<size_t>(std::min<uint64_t>(size - offset, kLogScanBytes)), '\0');
  ssize_t n = ::pread(fd.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
  return n > 0 && std::string_view(buf.data(), static_cast<size_t>(n)).find(needle) != std::string_view::npos;
}

// Tells a running server to stop writing its world and to write out what it
// holds; "save-on" follows when the guard ends.
class saveOff {
 public:
  saveOff(Machine& m, const std::string& id, panel::agent::Writer& w) : m_(m), id_(id), w_(w) {
    uint64_t mark = logSize(id);
    if (!sendCommand(m, id, "save-off") || !sendCommand(m, id, "save-all flush")) {
      w.Write("Konsole nicht erreichbar \u2013 die Welt wird ohne Speichern gesichert\n");
      return;
    }
    active_ = true;
    w.Write("Konsole: save-off, save-all flush\n");
    auto end = std::chrono::steady_clock::now() + kSaveWait;
    while (!logSince(id, mark, "Saved the game")) {
      if (std::chrono::steady_clock::now() >= end) {
        w.Write("Der Server hat das Speichern nicht bestätigt \u2013 es wird trotzdem gesichert\n");
        return;
      }
      std::this_thread::sleep_for(kSavePoll);
    }
    w.Write("Welt gespeichert\n");
  }
  ~saveOff() {
    if (!active_) return;
    if (sendCommand(m_, id_, "save-on")) w_.Write("Konsole: save-on\n");
    else w_.Write("Konsole: save-on konnte nicht gesendet werden\n");
  }
  saveOff(const saveOff&) = delete;
  saveOff& operator=(const saveOff&) = delete;

 private:
  Machine& m_;
  std::string id_;
  panel::agent::Writer& w_;
  bool active_ = false;
};

// Writes the archive of the server folder to a ".part" file in the backup
// folder as the walk goes and renames it to name only when complete.
Result<std::pair<uint64_t, FolderTally>> writeArchive(const std::string& id, int rootfd, uid_t uid, uint64_t total,
                                                      const std::string& name, panel::agent::Writer& w) {
  const std::string final = backupDir(id) + "/" + name;
  const std::string part = backupDir(id) + "/." + name + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return Fail("open " + part + ": " + ErrnoText(errno));
  Fd sync(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  auto fail = [&](const Error& e) -> Result<std::pair<uint64_t, FolderTally>> {
    ::unlink(part.c_str());
    return std::unexpected(e);
  };
  uint64_t done = 0;
  int lastPct = -1;
  auto progress = [&](uint64_t n) {
    done += n;
    int pct = total ? static_cast<int>(std::min<uint64_t>(done * 100 / total, 100)) : 100;
    if (pct != lastPct) {
      lastPct = pct;
      w.Progress(pct, mb(done) + " von " + mb(total));
    }
  };
  auto tally = archiveFolder(rootfd, uid, fd, progress);
  if (!tally) return fail(tally.error());
  if (sync.fd >= 0 && ::fsync(sync.fd) != 0) return fail(Error{"Archiv schreiben: " + ErrnoText(errno)});
  struct stat st{};
  ::fstat(sync.fd, &st);
  ::fchown(sync.fd, 0, panelGroup());
  if (::rename(part.c_str(), final.c_str()) != 0) return fail(Error{"rename " + final + ": " + ErrnoText(errno)});
  return std::pair{static_cast<uint64_t>(st.st_size), *tally};
}

// A free name for a backup made at t.
std::string freeName(Machine& m, const std::string& id, const Time& t) {
  std::string name = backupFileName(t);
  for (int n = 2; m.Stat(backupDir(id) + "/" + name) && n < 100; ++n) {
    name = backupFileName(t);
    name.insert(name.size() - 7, "-" + std::to_string(n));
  }
  return name;
}

// The backup job in test mode: its log and a sample result.
BackupResult testBackup(panel::agent::Writer& w) {
  w.Write("[test] Konsole: save-off, save-all flush\n[test] Archiv " + backupFileName(Time::Now()) +
          "\n[test] Konsole: save-on\n");
  return BackupResult{backupFileName(Time::Now()), 52428800, 104857600, 120, {}};
}

std::string restoreFresh(const std::string& id) { return go::JoinPath({srvRoot(), ".restore-" + id}); }
std::string restoreOld(const std::string& id) { return go::JoinPath({srvRoot(), ".replaced-" + id}); }

// A restore swaps the folders by two renames. An agent that ends between
// them leaves no server folder and the previous state in ".replaced-<id>":
// that state goes back in place. One that ends after both leaves the restored
// folder, perhaps still owned by root, beside the old state, which the backup
// made before the swap holds: the owner is set again and the old state
// removed. A restore's half-unpacked folder is always removed. The caller
// holds the server's busy guard.
bool recoverUnlocked(Machine& m, const std::string& id, panel::agent::Writer* w) {
  const std::string d = serverDir(id), old = restoreOld(id);
  bool back = false;
  if (m.Stat(old)) {
    if (!m.Stat(d)) {
      if (auto st = m.Rename(old, d); st) {
        back = true;
        const std::string msg = "Unterbrochene Wiederherstellung: vorheriger Stand von Server " + id + " zurückgelegt";
        Logf("{}", msg);
        if (w) w->Write(msg + "\n");
      } else {
        Logf("Unterbrochene Wiederherstellung von Server {}: {}", id, st.error().text);
        return false;  // the old state stays where it is; nothing is removed
      }
    } else {
      const std::string user = userName(id);
      (void)m.Run(w, {}, "chown", {"-R", user + ":" + user, d});
      (void)m.RemoveAll(old);
    }
  }
  (void)m.RemoveAll(restoreFresh(id));
  return back;
}

// Walking the folder and writing the archive work on descriptors (the folder
// belongs to the game's user); the run state, the console, the names in the
// backup folder and the retention go through m.
Result<BackupResult> backupUnlocked(Machine& m, const std::string& id, const Retention* r, panel::agent::Writer& w) {
  (void)recoverUnlocked(m, id, &w);
  const std::string d = serverDir(id);
  Fd root(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return Failf(ErrorKind::NotFound, "Server-Ordner {} fehlt", d);
  struct passwd* pw = ::getpwnam(userName(id).c_str());
  if (!pw) return Failf(ErrorKind::NotFound, "Benutzer {} fehlt", userName(id));
  const uid_t uid = pw->pw_uid;
  if (auto st = makeBackupDir(id); !st) return std::unexpected(st.error());

  // Counted first, without a list: the caps and the space are checked before
  // the server is told anything, so a backup that cannot be made ends here
  // and the server goes on as it was.
  auto counted = tallyFolder(root.fd, uid);
  if (!counted) return std::unexpected(counted.error());
  const uint64_t total = counted->bytes;
  if (auto st = checkSpace(total, freeBytes(backupDir(id))); !st) return std::unexpected(st.error());
  w.Write(fmt::format("{} Dateien, {}\n", counted->files, mb(total)));

  const std::string name = freeName(m, id, Time::Now());
  Result<std::pair<uint64_t, FolderTally>> made = Fail("");
  {
    std::optional<saveOff> save;
    if (serverStatus(m, id).Active == "active") save.emplace(m, id, w);
    made = writeArchive(id, root.fd, uid, total, name, w);
  }
  if (!made) return Fail("Sicherung fehlgeschlagen: " + made.error().text);
  const auto& [size, written] = *made;
  BackupResult res{name, size, written.bytes, static_cast<int64_t>(written.files), {}};
  w.Write(fmt::format("Sicherung {} erstellt ({})\n", name, mb(size)));
  if (r) {
    for (const auto& n : expiredBackups(listBackups(m, id), *r, Time::Now())) {
      if (m.Remove(backupDir(id) + "/" + n)) res.Removed.push_back(n);
    }
    if (!res.Removed.empty()) w.Write("Alte Sicherungen entfernt: " + go::Join(res.Removed, ", ") + "\n");
  }
  return res;
}

Status systemctl(Machine& m, panel::agent::Writer& w, const std::string& op, const std::string& id) {
  auto r = m.Run(&w, {}, "systemctl", {op, unitName(id) + ".service"});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::string backupsRoot() { return go::JoinPath({srvRoot(), "backups"}); }
std::string backupDir(std::string_view id) { return go::JoinPath({srvRoot(), "backups", id}); }

Status checkRetention(const Retention& r) {
  for (int64_t v : {r.Hourly, r.Daily, r.Weekly}) {
    if (v < 0 || v > kMaxKeep) return Failf("Aufbewahrung muss zwischen 0 und {} liegen", kMaxKeep);
  }
  return {};
}

std::vector<std::string> expiredBackups(const std::vector<BackupFile>& list, const Retention& r, const Time& now) {
  std::vector<const BackupFile*> sorted;
  for (const auto& b : list) {
    if (backupNameTime(b.Name)) sorted.push_back(&b);
  }
  std::sort(sorted.begin(), sorted.end(), [](const BackupFile* a, const BackupFile* b) {
    return a->Time.UnixSec() != b->Time.UnixSec() ? a->Time.UnixSec() > b->Time.UnixSec() : a->Name > b->Name;
  });
  const int64_t nowSec = now.UnixSec();
  auto dayOf = [](int64_t sec) { return sec >= 0 ? sec / kDay : (sec - kDay + 1) / kDay; };
  // 1970-01-01 was a Thursday: day + 3 counts from a Monday.
  auto weekOf = [&](int64_t sec) { return (dayOf(sec) + 3) / 7; };
  std::set<int64_t> days, weeks;
  std::vector<std::string> out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const int64_t t = sorted[i]->Time.UnixSec();
    bool keep = i == 0;  // never the last backup
    if (nowSec - t < r.Hourly * 3600) keep = true;
    int64_t di = dayOf(nowSec) - dayOf(t);
    if (di >= 0 && di < r.Daily && days.insert(di).second) keep = true;
    int64_t wi = weekOf(nowSec) - weekOf(t);
    if (wi >= 0 && wi < r.Weekly && weeks.insert(wi).second) keep = true;
    if (!keep) out.push_back(sorted[i]->Name);
  }
  return out;
}

std::vector<BackupFile> listBackups(Machine& m, std::string_view id) {
  std::vector<BackupFile> out;
  for (const auto& n : m.ListDir(backupDir(id)).value_or(std::vector<std::string>{})) {
    auto t = backupNameTime(n);
    if (!t) continue;
    auto fi = m.Stat(backupDir(id) + "/" + n);
    if (!fi || !fi->regular) continue;
    out.push_back({n, fi->size, *t});
  }
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.Time.UnixSec() != b.Time.UnixSec() ? a.Time.UnixSec() > b.Time.UnixSec() : a.Name > b.Name;
  });
  return out;
}

Result<FolderTally> tallyFolder(int rootfd, uid_t uid, const BackupCaps& caps) {
  FolderTally t;
  std::string rel;
  if (auto st = walkTree(rootfd, rel, uid, 0, [&](const entry& e) { return countEntry(t, e, caps); }); !st) {
    return std::unexpected(st.error());
  }
  return t;
}

Result<FolderTally> archiveFolder(int rootfd, uid_t uid, int out, const std::function<void(uint64_t)>& progress,
                                  const BackupCaps& caps) {
  auto tw = TarWriter::Open(out, kBackupLevel);
  if (!tw) return std::unexpected(tw.error());
  FolderTally t;
  std::string rel;
  auto add = [&](const entry& e) -> Status {
    if (e.dir) {
      if (auto st = countEntry(t, e, caps); !st) return st;
      return (*tw)->AddDir(e.rel, e.mode, e.mtime);
    }
    // Opened in the folder that was listed, never following a link and never
    // waiting on a pipe put there since; only a regular file of the same
    // owner is taken.
    Fd f(::openat(e.parent, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (uid != static_cast<uid_t>(-1) && st.st_uid != uid)) {
      return {};  // gone or replaced since it was listed
    }
    entry now = e;
    now.size = static_cast<uint64_t>(st.st_size);
    if (auto s = countEntry(t, now, caps); !s) return s;
    return (*tw)->AddFile(e.rel, f.fd, now.size, e.mode, e.mtime, progress);
  };
  if (auto st = walkTree(rootfd, rel, uid, 0, add); !st) return std::unexpected(st.error());
  if (auto st = (*tw)->Finish(); !st) return std::unexpected(st.error());
  return t;
}

Status checkSpace(uint64_t need, uint64_t free) {
  if (need > free) {
    return Failf("Nicht genug freier Speicherplatz für die Sicherung: {} nötig, {} frei", mb(need), mb(free));
  }
  return {};
}

bool recoverRestore(Machine& m, const std::string& id) {
  if (!ValidID(id)) return false;
  auto guard = busyGuard::Take(id);
  if (!guard) return false;  // a backup or restore of the server is running
  return recoverUnlocked(m, id, nullptr);
}

Status restoreServer(Machine& m, const std::string& id, const std::string& name, panel::agent::Writer& w) {
  const std::string archive = backupDir(id) + "/" + name;
  auto ast = m.Stat(archive);
  if (!ast || !ast->regular) return Failf(ErrorKind::NotFound, "Sicherung {} nicht gefunden", name);
  (void)recoverUnlocked(m, id, &w);
  const std::string d = serverDir(id);
  // The archive is read through once to learn what it unpacks to: a restore
  // that cannot fit is refused before the server is stopped, and again after
  // the backup of the current state took its share of the disk.
  UntarOptions o;
  o.limit = kMaxRestoreBytes;
  o.tooBig = "Sicherung ist entpackt größer als 1 TB";
  w.Write("Sicherung " + name + " wird geprüft \u2026\n");
  UntarOptions measure = o;
  measure.measureOnly = true;
  auto need = untarSafe(archive, "", measure);
  if (!need) return Fail("Wiederherstellung: " + need.error().text);
  auto roomFor = [&]() -> Status {
    uint64_t free = freeBytes(srvRoot());
    if (need->bytes > free) {
      return Failf("Nicht genug freier Speicherplatz für die Wiederherstellung: {} nötig, {} frei", mb(need->bytes),
                   mb(free));
    }
    return {};
  };
  if (auto st = roomFor(); !st) return st;
  const bool running = serverStatus(m, id).Active == "active";
  if (running) {
    if (auto st = systemctl(m, w, "stop", id); !st) return st;
  }
  auto startAgain = [&] {
    if (running) (void)systemctl(m, w, "start", id);
  };
  // The state being replaced is kept as a backup of its own first.
  w.Write("Aktueller Stand wird gesichert \u2026\n");
  if (auto pre = backupUnlocked(m, id, nullptr, w); !pre) {
    startAgain();
    return Fail("Sicherung vor der Wiederherstellung fehlgeschlagen: " + pre.error().text);
  }
  if (auto st = roomFor(); !st) {
    startAgain();
    return st;
  }
  const std::string fresh = restoreFresh(id), old = restoreOld(id);
  if (auto st = m.MkdirAll(fresh, 0750); !st) {
    startAgain();
    return st;
  }
  w.Write("Sicherung " + name + " wird entpackt \u2026\n");
  const uint64_t archiveSize = ast->size;
  o.progress = [&](uint64_t done) {
    w.Progress(archiveSize ? static_cast<int>(std::min<uint64_t>(done * 100 / archiveSize, 100)) : -1,
               mb(done) + " von " + mb(archiveSize));
  };
  auto n = untarSafe(archive, fresh, o);
  if (!n) {
    (void)m.RemoveAll(fresh);
    startAgain();
    return Fail("Wiederherstellung: " + n.error().text);
  }
  if (m.Stat(d)) {
    if (auto st = m.Rename(d, old); !st) {
      (void)m.RemoveAll(fresh);
      startAgain();
      return st;
    }
  }
  if (auto st = m.Rename(fresh, d); !st) {
    (void)m.Rename(old, d);
    (void)m.RemoveAll(fresh);
    startAgain();
    return st;
  }
  const std::string user = userName(id);
  (void)m.Run(&w, {}, "chown", {"-R", user + ":" + user, d});
  (void)m.RemoveAll(old);
  w.Write(fmt::format("{} Dateien wiederhergestellt ({})\n", n->files, mb(n->bytes)));
  if (running) {
    if (auto st = systemctl(m, w, "start", id); !st) return st;
  }
  return {};
}

Result<panel::agent::JobStarted> backupAction(Machine& m, bool test, std::string_view params) {
  BackupParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (auto st = checkRetention(p.Keep); !st) return std::unexpected(st.error());
  auto guard = busyGuard::Take(p.ID);
  if (!guard) return Fail("Für diesen Server läuft schon eine Sicherung oder Wiederherstellung");
  auto run = [&m, p, guard, test](panel::agent::Writer& w) mutable -> panel::agent::JobResult {
    auto r = test ? Result<BackupResult>(testBackup(w)) : backupUnlocked(m, p.ID, &p.Keep, w);
    guard.reset();  // free before the job reads as ended
    if (!r) return std::unexpected(r.error());
    return panel::agent::JobValue(*r);
  };
  return panel::agent::JobStarted{panel::agent::StartJob("gs.backup", "Sicherung von Server " + p.ID, run)};
}

Result<BackupList> backupListAction(Machine& m, bool test, std::string_view params) {
  panel::agent::IDParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (test) {
    return BackupList{{{"20261216-120000.tar.gz", 52428800, Time::UnixUTC(1797422400)},
                       {"20261215-120000.tar.gz", 51380224, Time::UnixUTC(1797336000)}},
                      107374182400};
  }
  return BackupList{listBackups(m, p.ID), freeBytes(m.Stat(backupDir(p.ID)) ? backupDir(p.ID) : srvRoot())};
}

Status backupDeleteAction(Machine& m, bool test, std::string_view params) {
  BackupNameParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return st;
  if (!ValidID(p.ID) || !ValidBackupName(p.Name)) return Fail("ungültige Sicherung");
  if (test) return {};
  const std::string path = backupDir(p.ID) + "/" + p.Name;
  auto fi = m.Stat(path);
  if (!fi) return Failf(ErrorKind::NotFound, "Sicherung {} nicht gefunden", p.Name);
  if (fi->dir) return Fail("Sicherung löschen: " + ErrnoText(EISDIR));  // a folder is never removed here
  if (auto st = m.Remove(path); !st) return Fail("Sicherung löschen: " + st.error().text);
  return {};
}

Result<panel::agent::JobStarted> restoreAction(Machine& m, bool test, std::string_view params) {
  BackupNameParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID) || !ValidBackupName(p.Name)) return Fail("ungültige Sicherung");
  if (!test) {
    auto fi = m.Stat(backupDir(p.ID) + "/" + p.Name);
    if (!fi || !fi->regular) return Failf(ErrorKind::NotFound, "Sicherung {} nicht gefunden", p.Name);
  }
  auto guard = busyGuard::Take(p.ID);
  if (!guard) return Fail("Für diesen Server läuft schon eine Sicherung oder Wiederherstellung");
  auto run = [&m, p, guard, test](panel::agent::Writer& w) mutable -> panel::agent::JobResult {
    Status st;
    if (test) {
      w.Write("[test] Server gestoppt\n[test] Sicherung vor der Wiederherstellung\n[test] " + p.Name +
              " entpackt\n[test] Server gestartet\n");
    } else {
      st = restoreServer(m, p.ID, p.Name, w);
    }
    guard.reset();  // free before the job reads as ended
    if (!st) return std::unexpected(st.error());
    return panel::agent::JobNull();
  };
  return panel::agent::JobStarted{
      panel::agent::StartJob("gs.restore", "Server " + p.ID + " aus " + p.Name + " wiederherstellen", run)};
}

}  // namespace panel::game::agent

#include "update/install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "update/package.h"
#include "update/proc.h"
#include "update/zipfile.h"

namespace panel::update {

namespace {

constexpr mode_t kUpdatesDirMode = 0750;

namespace fs = std::filesystem;

class installer {
 public:
  installer(const InstallEnv& env) : env_(env) {}
  ~installer() {
    if (!tmp_.empty()) {
      std::error_code ec;
      fs::remove_all(tmp_, ec);
    }
    if (lock_ >= 0) ::close(lock_);  // releases the lock
  }

  Status Run(const std::string& path, std::string_view key_text);

 private:
  void log(std::string_view msg) {
    std::string line = LogStamp(env_.clock(), msg);
    std::fwrite(line.data(), 1, line.size(), env_.log);
    std::fflush(env_.log);
  }
  Status lock();
  Status unpack(const std::string& path, const Manifest& m);
  Status backup();
  Status afterBackup(const Manifest& m);
  Error rollback(const Error& cause);

  const InstallEnv& env_;
  std::string tmp_;         // the unpack folder, removed at the end
  std::string backup_dir_;
  bool backed_up_state_ = false;
  int lock_ = -1;
};

// One install at a time: a second one (a double click, an online update
// meeting an upload) is refused instead of interleaving its backup, copy and
// restart with the first.
Status installer::lock() {
  const std::string path = go::JoinPath({paths::Opt(), ".update.lock"});
  lock_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (lock_ < 0) return Failf("open {}: {}", path, ErrnoText(errno));
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail("Es läuft bereits ein anderes Update – bitte warten, bis es fertig ist");
    return Failf("flock {}: {}", path, ErrnoText(errno));
  }
  return {};
}

// Writes one payload file, proving its bytes against the sum in the verified
// manifest: the archive is opened a second time here, and what is unpacked
// must be what was inspected even if the file was swapped in between.
Status writeEntry(const ZipFile& zip, const File& f, const std::string& dst) {
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return Failf("open {}: {}", dst, ErrnoText(errno));
  SHA256Sum h;
  std::string write_err;
  auto st = zip.Stream("payload/" + f.Path, kMaxEntry, [&](std::string_view piece) -> Status {
    h.Add(piece);
    if (int err = WriteAll(fd, piece); err != 0) {
      write_err = fmt::format("write {}: {}", dst, ErrnoText(err));
      return Fail(write_err);
    }
    return {};
  });
  bool closed = ::fchmod(fd, 0755) == 0 && ::close(fd) == 0;
  if (!write_err.empty()) return Fail(write_err);
  if (!st) return Failf("Datei {} fehlt im Paket", f.Path);
  if (h.Hex() != f.SHA256) return Failf("Prüfsumme von {} stimmt nicht", f.Path);
  if (!closed) return Failf("write {}: {}", dst, ErrnoText(errno));
  return {};
}

Status installer::unpack(const std::string& path, const Manifest& m) {
  auto zip = ZipFile::Open(path);
  if (!zip) return std::unexpected(zip.error());
  std::string tmpl = (fs::temp_directory_path() / (std::string(Slug) + "-update-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Failf("mkdtemp: {}", ErrnoText(errno));
  tmp_ = tmpl;
  for (const auto& f : m.Files) {
    std::string dst = go::CleanPath(tmp_ + "/" + f.Path);
    if (!dst.starts_with(tmp_ + "/") || !SafeRelPath(f.Path)) return Fail("ungültiger Pfad im Paket");
    if (auto st = MkdirAll(go::Dir(dst), 0755); !st) return st;
    if (auto st = writeEntry(*zip, f, dst); !st) return st;
  }
  struct stat sb;
  if (::lstat((tmp_ + "/" + kExecutablePath).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode))
    return Fail("Paket enthält kein Programm für amd64");
  return {};
}

Status installer::backup() {
  backup_dir_ = go::JoinPath({paths::Opt(), "backup",
                              fmt::format("stand-{}-{}", BuildLevel, env_.clock().Strftime("%Y%m%d-%H%M%S"))});
  if (auto st = MkdirAll(backup_dir_, 0700); !st) return st;
  if (auto st = CopyFile(InstalledExecutable(), backup_dir_ + "/" + Slug, 0755); !st)
    return Fail("Backup fehlgeschlagen: " + st.error().text);
  // The state file lies in the panel's folder: a link or a pipe put there is
  // refused (CopyFile), never followed or waited on; a missing one is fine.
  if (auto st = CopyFile(StateFile(), backup_dir_ + "/store.json", 0600); st) {
    backed_up_state_ = true;
  } else if (st.error().kind != ErrorKind::NotFound) {
    return Fail("Backup fehlgeschlagen: " + st.error().text);
  }
  log("Backup angelegt: " + backup_dir_);
  return {};
}

Status installer::afterBackup(const Manifest& m) {
  if (auto st = CopyFile(tmp_ + "/" + kExecutablePath, InstalledExecutable(), 0755); !st) return st;
  std::string hook = tmp_ + "/" + kHookPath;
  if (::access(hook.c_str(), F_OK) == 0) {
    log("Führe post-update.sh aus …");
    auto st = RunProgram({"/bin/bash", hook},
                         {std::string("PANEL_SLUG=") + Slug, "PANEL_BIN=" + InstalledExecutable(),
                          std::string("PANEL_OLD_LEVEL=") + BuildLevel, fmt::format("PANEL_NEW_LEVEL={}", m.Level),
                          "PANEL_NEW_VERSION=" + m.Version},
                         nullptr);
    if (!st) return Fail("post-update.sh: " + st.error().text);
  }
  log("Starte Dienste neu …");
  if (auto st = env_.restart(); !st) return st;
  if (!env_.healthy()) return Fail("Panel antwortet nach dem Neustart nicht");
  log(fmt::format("Fertig: {} {} (Stand {}) läuft.", DisplayName, m.Version, m.Level));
  return {};
}

Error installer::rollback(const Error& cause) {
  log("FEHLER: " + cause.text + " – stelle alte Version wieder her …");
  (void)CopyFile(backup_dir_ + "/" + Slug, InstalledExecutable(), 0755);
  if (backed_up_state_) {
    // Written beside the state file under a fresh name and renamed over it:
    // whatever the panel's folder holds at that name now is replaced, not
    // followed, and the owner is set on the new file before it is in place.
    std::optional<FileOwner> owner = env_.state_owner ? env_.state_owner() : std::nullopt;
    if (auto st = CopyFile(backup_dir_ + "/store.json", StateFile(), 0600, owner); !st) {
      log("Zustand nicht zurückgelegt: " + st.error().text);
    }
  }
  if (auto st = env_.restart(); !st) log("Neustart nach Rollback fehlgeschlagen: " + st.error().text);
  return Error("Update abgebrochen, alte Version wiederhergestellt: " + cause.text);
}

Status installer::Run(const std::string& path, std::string_view key_text) {
  if (!env_.is_root()) return Fail("Updates müssen als root eingespielt werden");
  if (auto st = lock(); !st) return st;
  log(fmt::format("Prüfe {} …", go::Base(path)));
  auto m = InspectWith(path, key_text);
  if (!m) return std::unexpected(m.error());
  if (auto st = Check(*m); !st) return st;
  log(fmt::format("Paket ok: {} {} (Stand {}, Typ {})", DisplayName, m->Version, m->Level, m->Type));
  if (auto st = unpack(path, *m); !st) return st;
  if (auto st = backup(); !st) return st;
  if (auto st = afterBackup(*m); !st) return std::unexpected(rollback(st.error()));
  return {};
}

}  // namespace

std::string InstalledExecutable() { return go::JoinPath({paths::Opt(), "bin", Slug}); }
std::string StateFile() { return go::JoinPath({paths::Data(), "store.json"}); }
std::string UpdateLogPath() { return go::JoinPath({paths::Log(), "update.log"}); }
std::string UpdatesDir() { return go::JoinPath({paths::Data(), "updates"}); }

Status MakeUpdatesDir() {
  const std::string dir = UpdatesDir();
  if (auto st = MkdirAll(dir, kUpdatesDirMode); !st) return st;
  // A folder made earlier or under a wider umask keeps no wider mode; the
  // mode is set on the folder itself, never through a link.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", dir, ErrnoText(errno));
  struct stat st{};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (err == 0 && (st.st_mode & 07777) != kUpdatesDirMode && st.st_uid == ::geteuid() &&
      ::fchmod(fd, kUpdatesDirMode) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return Failf("chmod {}: {}", dir, ErrnoText(err));
  return {};
}

std::string LogStamp(const Time& t, std::string_view message) {
  return t.Strftime("%Y-%m-%d %H:%M:%S") + "  " + std::string(message) + "\n";
}

InstallEnv RealInstallEnv() {
  InstallEnv e;
  e.is_root = [] { return ::geteuid() == 0; };
  e.restart = []() -> Status {
    std::string out;
    auto st = RunProgram({"systemctl", "restart", std::string(Slug) + "-agent", Slug}, {}, &out);
    if (!st) return Fail(st.error().text + ": " + out);
    return {};
  };
  e.healthy = [] {
    for (int i = 0; i < kHealthAttempts; ++i) {
      std::this_thread::sleep_for(kHealthWait);
      if (HealthOnce(kHealthTimeout)) return true;
    }
    return false;
  };
  e.state_owner = []() -> std::optional<FileOwner> {
    if (struct passwd* pw = ::getpwnam(Slug)) return FileOwner{pw->pw_uid, pw->pw_gid};
    return std::nullopt;
  };
  e.clock = SystemClock();
  return e;
}

Status Install(const std::string& path) { return InstallWith(path, BuildUpdateKey(), RealInstallEnv()); }

Status InstallWith(const std::string& path, std::string_view key_text, const InstallEnv& env) {
  installer in(env);
  return in.Run(path, key_text);
}

}  // namespace panel::update

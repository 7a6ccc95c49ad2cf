// The installer against its own folders (PANEL_OPT, PANEL_DATA below a
// temporary directory) with the machine's part replaced: the restart, the
// health check and the owner change are recorded instead of done.
#include "update/install.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "update/packer.h"

namespace panel::update {
namespace {

namespace fs = std::filesystem;

// One key pair is generated once per test process and shared. Packages are signed with its private
// key, and install() checks them with its public key.
const pack::KeyPair& maker() {
  static pack::KeyPair k = *pack::GenerateKey();
  return k;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the permission bits including setuid, setgid and sticky, or 0 when stat fails. stat
// follows links, unlike ownerOf.
unsigned modeOf(const fs::path& p) {
  struct stat sb;
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

class InstallTest : public ::testing::Test {
 protected:
  // TMPDIR moves the installer's unpack folder into dir_/tmp, so tmpEmpty can show it was removed.
  // HOOK_OUT reaches the hook from this process's environment, and the hook writes its PANEL_
  // variables there.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "install_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("PANEL_OPT", (dir_ / "opt").c_str(), 1);
    ::setenv("PANEL_DATA", (dir_ / "data").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ::setenv("HOOK_OUT", (dir_ / "hook.out").c_str(), 1);
    fs::create_directories(dir_ / "opt" / "bin");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "tmp");
    std::ofstream(exe()) << "old panel";
    fs::permissions(exe(), fs::perms(0755));
    std::ofstream(store()) << "{\"old\": true}";

    env_.is_root = [] { return true; };
    // Counts restarts. Once the executable is no longer the old one, it rewrites the state file as
    // a new panel would, so a test can tell a restored state file from the new one.
    env_.restart = [this]() -> Status {
      ++restarts_;
      // A new panel rewrites the state file as it starts.
      if (fs::exists(store()) && slurp(exe()) != "old panel")
        std::ofstream(store()) << "{\"touched by\": \"" + slurp(exe()) + "\"}";
      return restart_result_;
    };
    env_.healthy = [this] { return healthy_; };
    // uid 4321 is only compared when the tests run as root, since only root can give a file
    // another owner.
    env_.state_owner = [] { return FileOwner{kPanelUid, kPanelUid}; };
    // A fixed clock makes the backup folder name and every log stamp predictable.
    env_.clock = [] { return Time::Unix(1741180032); };
    // The log goes to an anonymous temporary file that logText reads back.
    log_ = std::tmpfile();
    env_.log = log_;
  }
  void TearDown() override {
    std::fclose(log_);
    fs::remove_all(dir_);
    for (const char* v : {"PANEL_OPT", "PANEL_DATA", "TMPDIR", "HOOK_OUT"}) ::unsetenv(v);
  }

  fs::path exe() const { return dir_ / "opt" / "bin" / "redazedivu"; }
  fs::path store() const { return dir_ / "data" / "store.json"; }
  // Builds the backup folder name the way the installer does. 17 is this build's level, the same
  // value the hook sees as PANEL_OLD_LEVEL.
  std::string backup() const { return (dir_ / "opt" / "backup" / Time::Unix(1741180032).Strftime("stand-17-%Y%m%d-%H%M%S")).string(); }

  // Writes a signed package for version 0.10.3 that requires level 17 and is level 18 unless told
  // otherwise. Every call overwrites dir_/pkg.zip.
  std::string package(const std::vector<pack::Entry>& payload, int level = 18) {
    Manifest m;
    m.Name = "redazedivu";
    m.Type = "update";
    m.Version = "0.10.3";
    m.Level = level;
    m.RequiresLevel = 17;
    std::string path = (dir_ / "pkg.zip").string();
    EXPECT_TRUE(pack::WriteZip(path, *pack::PackageEntries(m, payload, maker().private_pem)));
    return path;
  }
  Status install(const std::string& pkg) { return InstallWith(pkg, maker().public_b64, env_); }
  // The log was written through the same FILE, so it is flushed and rewound before reading from
  // the start.
  std::string logText() {
    std::fflush(log_);
    std::rewind(log_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) s.append(buf, n);
    return s;
  }
  bool tmpEmpty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  InstallEnv env_;
  std::FILE* log_ = nullptr;
  int restarts_ = 0;
  Status restart_result_;
  bool healthy_ = true;
  static constexpr uid_t kPanelUid = 4321;
};

unsigned ownerOf(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0 ? sb.st_uid : 0;
}

TEST_F(InstallTest, GoodPackageReplacesTheExecutableAfterABackup) {
  auto pkg = package({{"bin/redazedivu-amd64", "new panel"},
                      {"hooks/post-update.sh", "env | grep '^PANEL_' | sort > \"$HOOK_OUT\"\n"},
                      {"share/extra.txt", "for the hook"}});
  ::setenv("PANEL_NEW_LEVEL", "inherited", 1);
  // PANEL_NEW_LEVEL is set in the test's own environment to show that the hook gets the
  // installer's value, 18, instead of the inherited one.
  auto st = install(pkg);
  ::unsetenv("PANEL_NEW_LEVEL");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(slurp(exe()), "new panel");
  EXPECT_EQ(modeOf(exe()), 0755u);
  EXPECT_EQ(slurp(backup() + "/redazedivu"), "old panel");
  EXPECT_EQ(modeOf(backup() + "/redazedivu"), 0755u);
  EXPECT_EQ(slurp(backup() + "/store.json"), "{\"old\": true}");
  EXPECT_EQ(modeOf(backup() + "/store.json"), 0600u);
  EXPECT_EQ(modeOf(backup()), 0700u);
  // A successful install restarts once, and no rollback restart follows.
  EXPECT_EQ(restarts_, 1);
  // The state file stays as the new services left it.
  EXPECT_EQ(slurp(store()), "{\"touched by\": \"new panel\"}");
  std::string hook = slurp(dir_ / "hook.out");
  EXPECT_NE(hook.find("PANEL_SLUG=redazedivu\n"), std::string::npos) << hook;
  EXPECT_NE(hook.find("PANEL_BIN=" + exe().string() + "\n"), std::string::npos);
  EXPECT_NE(hook.find("PANEL_OLD_LEVEL=17\n"), std::string::npos);
  EXPECT_EQ(hook.find("inherited"), std::string::npos);
  EXPECT_NE(hook.find("PANEL_NEW_LEVEL=18\n"), std::string::npos);
  EXPECT_NE(hook.find("PANEL_NEW_VERSION=0.10.3\n"), std::string::npos);
  // The unpack folder below TMPDIR is removed after a success as well.
  EXPECT_TRUE(tmpEmpty());
  std::string stamp = Time::Unix(1741180032).Strftime("%Y-%m-%d %H:%M:%S") + "  ";
  // Each step logs one line with the fixed stamp, in this order: check, package ok, backup, hook,
  // restart, done.
  EXPECT_EQ(logText(), stamp + "Prüfe pkg.zip …\n" +
                           stamp + "Paket ok: Velmora Zuva 0.10.3 (Stand 18, Typ update)\n" +
                           stamp + "Backup angelegt: " + backup() + "\n" +
                           stamp + "Führe post-update.sh aus …\n" +
                           stamp + "Starte Dienste neu …\n" +
                           stamp + "Fertig: Velmora Zuva 0.10.3 (Stand 18) läuft.\n");
}

TEST_F(InstallTest, FailuresAfterTheBackupRollBack) {
  struct Case {
    const char* name;
    std::string hook;  // "" = none
    Status restart;
    bool healthy;
    std::string want;
    // Counts calls of the fake restart. A hook failure comes before the first restart, so only the
    // rollback's restart counts (1). A failed restart or a silent panel adds the rollback's
    // restart to the first one (2).
    int restarts;
  } cases[] = {
      {"hook exits 3", "exit 3\n", {}, true,
       "Update abgebrochen, alte Version wiederhergestellt: post-update.sh: exit status 3", 1},
      {"hook killed", "kill -KILL $$\n", {}, true,
       "Update abgebrochen, alte Version wiederhergestellt: post-update.sh: signal: killed", 1},
      {"restart fails", "", Fail("exit status 1: Job failed"), true,
       "Update abgebrochen, alte Version wiederhergestellt: exit status 1: Job failed", 2},
      {"panel does not answer", "", {}, false,
       "Update abgebrochen, alte Version wiederhergestellt: Panel antwortet nach dem Neustart nicht", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(exe()) << "old panel";
    std::ofstream(store()) << "{\"old\": true}";
    // The fixed clock gives every case the same backup folder, so it is removed to check each
    // case's own backup.
    fs::remove_all(dir_ / "opt" / "backup");
    restarts_ = 0;
    restart_result_ = c.restart;
    healthy_ = c.healthy;
    std::vector<pack::Entry> payload{{"bin/redazedivu-amd64", "broken panel"}};
    if (!c.hook.empty()) payload.push_back({"hooks/post-update.sh", c.hook});
    auto st = install(package(payload));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
    EXPECT_EQ(slurp(exe()), "old panel");
    EXPECT_EQ(slurp(store()), "{\"old\": true}");
    // The fake state_owner returns uid 4321, and the rollback passes that owner on for the
    // restored state file.
    if (::geteuid() == 0) EXPECT_EQ(ownerOf(store()), kPanelUid) << "the state file goes back to the panel's user";
    EXPECT_EQ(restarts_, c.restarts);
    EXPECT_TRUE(fs::exists(backup() + "/redazedivu"));
    EXPECT_TRUE(tmpEmpty());
  }
  // The log file is shared by all cases, and this line comes from the last one.
  EXPECT_NE(logText().find("  FEHLER: Panel antwortet nach dem Neustart nicht – stelle alte Version wieder her …\n"),
            std::string::npos);
}

// With no state file to back up, the rollback puts back only the executable and creates no state
// file.
TEST_F(InstallTest, FirstStartWithoutStateFileRestoresOnlyTheExecutable) {
  fs::remove(store());
  healthy_ = false;
  auto st = install(package({{"bin/redazedivu-amd64", "new panel"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(slurp(exe()), "old panel");
  EXPECT_FALSE(fs::exists(backup() + "/store.json"));
  EXPECT_FALSE(fs::exists(store()));
}

// The state file lies in the panel's folder. A link or a pipe put there
// stops the update before anything changed (nothing followed, nothing
// waited on); a link put there while the new version ran is replaced by the
// rollback, never written through.
TEST_F(InstallTest, StateFileLinksAndPipesAreNeverFollowed) {
  // A file that a link in the state file's place points at. It must stay unchanged through every
  // install and rollback.
  const fs::path secret = dir_ / "secret";
  std::ofstream(secret) << "root only";
  for (const char* shape : {"link", "pipe"}) {
    SCOPED_TRACE(shape);
    fs::remove(store());
    if (std::string(shape) == "link") fs::create_symlink(secret, store());
    else ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
    // Both shapes make the backup of the state file fail before anything changed, so there is no
    // restart and the old executable stays.
    auto st = install(package({{"bin/redazedivu-amd64", "new panel"}}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Backup fehlgeschlagen: " + store().string() + " ist keine normale Datei");
    EXPECT_EQ(slurp(exe()), "old panel");
    EXPECT_EQ(restarts_, 0);
  }
  fs::remove(store());
  std::ofstream(store()) << "{\"old\": true}";
  // This restart replaces the state file with a link to secret once the new executable is in
  // place, as a new version running in the panel's folder could.
  env_.restart = [this, secret]() -> Status {
    ++restarts_;
    if (slurp(exe()) != "old panel") {
      fs::remove(store());
      fs::create_symlink(secret, store());
    }
    return {};
  };
  healthy_ = false;
  ASSERT_FALSE(install(package({{"bin/redazedivu-amd64", "new panel"}})));
  EXPECT_EQ(slurp(secret), "root only");
  // symlink_status does not follow links, so this shows the link itself was replaced by a regular
  // file, not written through.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store())));
  EXPECT_EQ(slurp(store()), "{\"old\": true}");
  EXPECT_EQ(modeOf(store()), 0600u);
  if (::geteuid() == 0) EXPECT_EQ(ownerOf(store()), kPanelUid);
  // The temporary name used for the rename must not remain beside the state file.
  for (const auto& e : fs::directory_iterator(dir_ / "data")) {
    EXPECT_EQ(e.path().filename(), "store.json") << "no temporary file is left";
  }
}

TEST_F(InstallTest, ASecondInstallIsRefusedWhileOneRuns) {
  // Holding an exclusive flock on the installer's lock file makes the installer's non-blocking
  // attempt fail at once.
  int held = ::open((dir_ / "opt" / ".update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto st = install(package({{"bin/redazedivu-amd64", "new panel"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Es läuft bereits ein anderes Update – bitte warten, bis es fertig ist");
  EXPECT_EQ(slurp(exe()), "old panel");
  ::close(held);
  // Once the holder closes its descriptor, the lock is free and the same package installs.
  EXPECT_TRUE(install(package({{"bin/redazedivu-amd64", "new panel"}})));
}

TEST_F(InstallTest, RefusalsBeforeTheBackupChangeNothing) {
  // Each refusal comes before the backup, so no backup folder exists, no restart happens and no
  // unpack folder is left under TMPDIR.
  struct Case {
    const char* name;
    std::function<std::string()> pkg;
    bool root;
    std::string want;
  } cases[] = {
      {"not root", [&] { return package({{"bin/redazedivu-amd64", "x"}}); }, false,
       "Updates müssen als root eingespielt werden"},
      {"no executable", [&] { return package({{"bin/other", "x"}}); }, true, "Paket enthält kein Programm für amd64"},
      {"level installed", [&] { return package({{"bin/redazedivu-amd64", "x"}}, 17); }, true,
       "Stand 17 (Version 0.10.3) ist bereits installiert"},
      {"no archive",
       [&] {
         // A file that is not an archive fails at the first inspection step.
         std::ofstream(dir_ / "junk.zip") << "junk";
         return (dir_ / "junk.zip").string();
       },
       true, "keine gültige ZIP-Datei"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.is_root = [&] { return c.root; };
    auto st = install(c.pkg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
    EXPECT_EQ(slurp(exe()), "old panel");
    EXPECT_FALSE(fs::exists(dir_ / "opt" / "backup"));
    EXPECT_EQ(restarts_, 0);
    // For the package without the amd64 executable a folder was unpacked, and the installer's
    // destructor removes it.
    EXPECT_TRUE(tmpEmpty());
  }
}

}  // namespace
}  // namespace panel::update

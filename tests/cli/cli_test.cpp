// The command line through the built executable: usage, exit statuses,
// version, the environment file and admin passwd.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/fakeprog.h"
#include "support/testutil.h"

// The parent's environment, walked up to its null terminator by run() to build the child's
// environment.
extern char** environ;

namespace panel {
namespace {

namespace fs = std::filesystem;

using panel::testing::TempDir;

// run() returns a default Outcome when a pipe cannot be made, so status -1 with empty output marks
// a child that never started.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads until read() returns 0 at end of file, or -1 on any error, and returns whatever arrived
// before that.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the executable with args. The environment is this process's without
// any PANEL_ variable, plus env ("NAME=value"); uid >= 0 runs it as that user.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int uid = -1) {
  // Every inherited variable starting with "PANEL_" is dropped, so the entries in env are the only
  // PANEL_ settings the child sees. A host setting cannot redirect the executable to real
  // directories.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 6) != "PANEL_") envs.push_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // argv[0] is the executable path itself, followed by the caller's args.
  std::vector<char*> envp, argv{const_cast<char*>(PANEL_EXE)};
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The args are copied because execve needs non-const char pointers, which data() gives only on
  // non-const strings.
  std::vector<std::string> a = args;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // If either pipe fails, no child is forked and the returned status is -1.
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  // The child points its stdout and stderr at the pipes' write ends before exec.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // The same number serves as uid and gid. The group is changed first because after setuid drops
    // root, setgid would be refused. Exit codes 99 (cannot switch user) and 98 (exec failed) tell
    // these failures apart from the program's own 0, 1 and 2.
    if (uid >= 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(99);
    ::execve(PANEL_EXE, argv.data(), envp.data());
    ::_exit(98);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closes its write ends first; otherwise drain would never see end of file.
  Outcome o;
  // Output is small; read stderr after stdout is closed.
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by a signal is reported shell-style as 128 plus the signal number, e.g. 137 for
  // SIGKILL (9).
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

// A missing or unreadable file yields an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records a test failure with the store's error text and returns nullptr, so callers follow with
// ASSERT_TRUE.
std::unique_ptr<store::Store> openStore(const std::string& dir) {
  auto s = store::Store::Open(dir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return s ? std::move(*s) : nullptr;
}

// The exact usage text expected on stdout whenever dispatch fails with status 2.
const char* kUsage =
    "Velmora Zuva 0.10.2 (Stand 17)\n"
    "\n"
    "Befehle:\n"
    "  redazedivu serve                         Web-Panel starten\n"
    "  redazedivu agent                         Root-Agent starten\n"
    "  redazedivu update <datei.zip>            Update oder Vollpaket einspielen\n"
    "  redazedivu inspect <datei.zip>           Paket prüfen und anzeigen\n"
    "  redazedivu admin passwd <name> [pass]    Login anlegen / Passwort setzen\n"
    "  redazedivu version                       Version anzeigen\n";

// Each case fixes the exact status, stdout and stderr. Usage errors give 2 with the usage on
// stdout, a failed inspect gives 1 with a message on stderr, and version gives 0.
TEST(Cli, DispatchUsageAndStatuses) {
  TempDir tmp;
  // Version is printed for "version" (even with trailing arguments), "--version" and "-v", but not
  // for "Version": matching is case-sensitive.
  const std::string version = "Velmora Zuva 0.10.2 (Stand 17)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, kUsage, ""},
      {{"version"}, 0, version, ""},
      {{"version", "extra", "args"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-v"}, 0, version, ""},
      {{"Version"}, 2, kUsage, ""},
      {{"unbekannt", "x"}, 2, kUsage, ""},
      {{"update"}, 2, kUsage, ""},
      {{"update", "a.zip", "b.zip"}, 2, kUsage, ""},
      {{"inspect"}, 2, kUsage, ""},
      {{"inspect", "a.zip", "b.zip"}, 2, kUsage, ""},
      // A missing file (update's outcome depends on the user: see tests/update).
      {{"inspect", "a.zip"}, 1, "", "Fehler: keine gültige ZIP-Datei\n"},
      {{"admin"}, 2, kUsage, ""},
      {{"admin", "passwd"}, 2, kUsage, ""},
      {{"admin", "password", "anna"}, 2, kUsage, ""},
  };
  // The label joins the arguments, e.g. "update a.zip b.zip ", to name the failing case.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto o = run(c.args, {"PANEL_ETC=" + tmp.path(), "PANEL_DATA=" + (tmp / "data")});
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
  // The data directory is never created in advance, so its absence proves no case opened the
  // store.
  EXPECT_FALSE(fs::exists(tmp / "data")) << "a usage error or version must not touch the store";
}

// Status 1 with one line on stderr is expected for a bad name or a short password.
TEST(CliAdminPasswd, RefusesBadNamesAndShortPasswords) {
  TempDir tmp;
  testing::FakeProgs fake;
  // systemctl is faked so that any service call would be recorded. The final check proves
  // validation fails before the service is touched.
  fake.Add("systemctl");
  const std::string badName = "Fehler: ungültiger Benutzername\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{std::string(33, 'a')}, badName},
      {{"a:b", "langes-passwort"}, badName},
      {{"a b", "langes-passwort"}, badName},
      {{"a\tb", "langes-passwort"}, badName},
      {{"a/b", "langes-passwort"}, badName},
      {{"", "langes-passwort"}, badName},
      {{std::string(32, 'a'), "123456789"}, "Fehler: Passwort muss mindestens 10 Zeichen haben\n"},
      {{"anna", "ääää1"}, "Fehler: Passwort muss mindestens 10 Zeichen haben\n"},  // 9 bytes
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"admin", "passwd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = run(args, {"PANEL_DATA=" + (tmp / "data")});
    // The first extra argument labels the case, e.g. the 33-character name or "anna".
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(tmp / "data"));
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(CliAdminPasswd, AsRootStopsAndRestartsAnActivePanel) {
  // Fails rather than skips when not root, unlike the root check in CliEnvFile.
  ASSERT_EQ(::geteuid(), 0u) << "runs as root";
  TempDir tmp;
  testing::FakeProgs fake;
  fake.Add("systemctl");  // is-active answers 0: the panel runs
  auto o = run({"admin", "passwd", "anna"}, {"PANEL_DATA=" + (tmp / "data")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(o.out.starts_with("Benutzer: anna\nPasswort: ")) << o.out;
  // The output is "Benutzer: anna\nPasswort: <generated>\n", so the password is what follows the
  // second prefix, minus the newline.
  std::string password = o.out.substr(std::string("Benutzer: anna\nPasswort: ").size());
  ASSERT_TRUE(password.ends_with("\n"));
  password.pop_back();
  // Without a password argument, 16 alphanumeric characters are generated.
  EXPECT_EQ(password.size(), 16u);
  EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](char ch) { return std::isalnum(ch); })) << password;

  std::vector<std::vector<std::string>> argvs;
  for (const auto& c : fake.Calls()) argvs.push_back(c.argv);
  // Because is-active answered 0, the panel is stopped before the store is written and started
  // again afterwards, in this exact order.
  EXPECT_EQ(argvs, (std::vector<std::vector<std::string>>{{"systemctl", "is-active", "--quiet", "redazedivu"},
                                                         {"systemctl", "stop", "redazedivu"},
                                                         {"systemctl", "start", "redazedivu"}}));
  // The store is opened only after the child has exited, so it reads what the command wrote.
  auto s = openStore(tmp / "data");
  ASSERT_TRUE(s);
  s->View([&](const store::Data& d) {
    ASSERT_EQ(d.Users.size(), 1u);
    EXPECT_EQ(d.Users[0].Role, "admin");
    EXPECT_TRUE(d.CheckPassword("anna", password));
    // The command logs exactly one activity entry under the user "system".
    ASSERT_EQ(d.Activity.size(), 1u);
    EXPECT_EQ(d.Activity[0].User, "system");
    EXPECT_EQ(d.Activity[0].Text, "Passwort für anna über die Kommandozeile gesetzt");
  });
}

TEST(CliAdminPasswd, ExistingUserKeepsRoleAndInactivePanelStaysAlone) {
  TempDir tmp;
  testing::FakeProgs fake;
  fake.Add("systemctl", {.status = 3});  // inactive
  {
    // The store sits directly in tmp, the same directory passed as PANEL_DATA below.
    auto s = openStore(tmp.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Update([](store::Data& d) -> Status {
      if (auto st = d.SetPassword("bert", "viewer", "altes-passwort"); !st) return st;
      if (auto st = d.SetPassword("carl", "admin", "anderes-passwort"); !st) return st;
      // Users[0] is bert, the first user created. The later check that this role is still "viewer"
      // shows the command keeps an existing user's role.
      d.Users[0].Role = "viewer";
      d.Sessions["k-bert-1"] = store::Session{"bert", d.clock().Add(std::chrono::hours(1))};
      d.Sessions["k-bert-2"] = store::Session{"bert", d.clock().Add(std::chrono::hours(2))};
      d.Sessions["k-carl"] = store::Session{"carl", d.clock().Add(std::chrono::hours(1))};
      return {};
    }));
  }
  // A 14-character password containing a space is accepted and echoed as given.
  auto o = run({"admin", "passwd", "bert", "neues passwort"}, {"PANEL_DATA=" + tmp.path()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Benutzer: bert\nPasswort: neues passwort\n");
  // An inactive panel is only queried, never stopped or started.
  EXPECT_EQ(fake.CommandLines(), (std::vector<std::string>{"systemctl is-active --quiet redazedivu"}));
  auto s = openStore(tmp.path());
  ASSERT_TRUE(s);
  s->View([&](const store::Data& d) {
    ASSERT_EQ(d.Users.size(), 2u);
    EXPECT_EQ(d.Users[0].Role, "viewer");
    EXPECT_TRUE(d.CheckPassword("bert", "neues passwort"));
    // bert's sessions end with the new password; carl's stays.
    ASSERT_EQ(d.Sessions.size(), 1u);
    EXPECT_EQ(d.Sessions.begin()->second.User, "carl");
  });
}

TEST(CliAdminPasswd, TestModeOnlyLogsTheServiceCalls) {
  TempDir tmp;
  testing::FakeProgs fake;
  fake.Add("systemctl");
  // PANEL_DRYRUN=1 logs each service call to stderr with a " [test] " marker instead of running
  // it. The store is still written.
  auto o = run({"admin", "passwd", "anna", "langes-passwort"}, {"PANEL_DATA=" + tmp.path(), "PANEL_DRYRUN=1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_NE(o.err.find(" [test] systemctl is-active --quiet redazedivu\n"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(tmp / "store.json"));
}

TEST(CliAdminPasswd, DamagedStoreFailsAndLeavesStoppedPanelStopped) {
  TempDir tmp;
  testing::FakeProgs fake;
  fake.Add("systemctl");
  // Text that cannot be parsed as JSON.
  std::ofstream(tmp / "store.json") << "{kaputt";
  auto o = run({"admin", "passwd", "anna", "langes-passwort"}, {"PANEL_DATA=" + tmp.path()});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Fehler: store.json ist beschädigt: ")) << o.err;
  // The damaged file stays byte for byte as it was.
  EXPECT_EQ(readAll(tmp / "store.json"), "{kaputt");
  // The stop already ran when the store failed to open, and no start follows, so the panel is left
  // stopped.
  EXPECT_EQ(fake.CommandLines(),
            (std::vector<std::string>{"systemctl is-active --quiet redazedivu", "systemctl stop redazedivu"}));
}

TEST(CliAdminPasswd, WithoutRootNoServiceIsTouched) {
  TempDir tmp;
  testing::FakeProgs fake;
  fake.Add("systemctl");
  // Let an unprivileged caller reach the data directory and record calls.
  for (const auto& p : {tmp.path(), fake.Dir() + "/calls", fake.Dir() + "/systemctl.d/calls"})
    fs::permissions(p, fs::perms::all);
  // Not root, so the command skips the is-active check and every other service call.
  auto o = run({"admin", "passwd", "anna", "langes-passwort"}, {"PANEL_DATA=" + (tmp / "data")}, 65534);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fake.Calls().empty());
  struct stat st{};
  // The store belongs to the calling user and is readable only by its owner.
  ASSERT_EQ(::stat((tmp / "data/store.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The environment file: quotes and spaces trimmed, the real environment and
// the first non-empty value win, comments and lines without "=" skipped.
// Runs unprivileged, so that a file that was not applied cannot make it
// write to the system's default data directory.
TEST(CliEnvFile, SettingsFromTheFileReachTheCommands) {
  TempDir tmp;
  // Mode 0777 lets uid 65534 create d1, d2 or "d1=x" inside tmp.
  fs::permissions(tmp.path(), fs::perms::all);
  const std::string d1 = tmp / "d1", d2 = tmp / "d2";
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> env;
    std::string wantDir;
  } cases[] = {
      {"quoted with spaces", "  PANEL_DATA  =  \"" + d1 + "\"  \n", {}, d1},
      {"real environment wins", "PANEL_DATA=" + d1 + "\n", {"PANEL_DATA=" + d2}, d2},
      {"empty real value counts as unset", "PANEL_DATA=" + d1 + "\n", {"PANEL_DATA="}, d1},
      {"first non-empty value wins", "PANEL_DATA=\n\nPANEL_DATA=" + d1 + "\nPANEL_DATA=" + d2 + "\n", {}, d1},
      {"comments and lines without =", "# PANEL_DATA=" + d2 + "\nPANEL_DATA " + d2 + "\nPANEL_DATA=" + d1, {}, d1},
      {"split at the first =", "PANEL_DATA=" + d1 + "=x\n", {}, d1 + "=x"},
  };
  // The candidate directories are removed before each case, so an existing store.json can only
  // come from this run.
  for (const auto& c : cases) {
    fs::remove_all(d1);
    fs::remove_all(d2);
    fs::remove_all(d1 + "=x");
    // panel.env is overwritten for each case in PANEL_ETC, which the next lines point at tmp.
    std::ofstream(tmp / "panel.env") << c.file;
    std::vector<std::string> env = c.env;
    env.push_back("PANEL_ETC=" + tmp.path());
    auto o = run({"admin", "passwd", "anna", "langes-passwort"}, env, 65534);
    EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
    // Only the chosen directory may hold a store. Each other candidate must not exist at all.
    EXPECT_TRUE(fs::exists(c.wantDir + "/store.json")) << c.what;
    for (const auto& other : {d1, d2, d1 + "=x"})
      if (other != c.wantDir) {
        EXPECT_FALSE(fs::exists(other)) << c.what << ": " << other;
      }
  }
}

// Run as root, a panel.env that someone else could have written is skipped
// with a log line (its settings would reach the root agent); root's own file
// is applied. "version" shows the log line without touching anything.
TEST(CliEnvFile, AsRootOnlyRootsOwnFileCounts) {
  // Skips rather than fails, since chown to another owner needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string log;  // "" = applied, no line
  } cases[] = {
      {0, 0640, ""},
      {65534, 0644, "wird nicht gelesen: die Datei gehört nicht root (uid 65534)"},
      {0, 0666, "wird nicht gelesen: die Datei ist für Gruppe oder andere beschreibbar (Modus 0666)"},
  };
  for (const auto& c : cases) {
    const std::string file = tmp / "panel.env";
    fs::remove(file);
    std::ofstream(file) << "PANEL_DATA=" << (tmp / "d") << "\n";
    // Group 0 with the case's owner; the mode decides the group/other write check.
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    // "version" leaves the store alone, so only stderr shows whether the file was read.
    auto o = run({"version"}, {"PANEL_ETC=" + tmp.path()});
    EXPECT_EQ(o.status, 0) << o.err;
    if (c.log.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_NE(o.err.find(file + " " + c.log), std::string::npos) << o.err;
    }
  }
}

}  // namespace
}  // namespace panel

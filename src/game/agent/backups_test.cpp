/*
 * Exercises the backup code on two kinds of ground. tallyFolder and archiveFolder run on real
 * temporary folders, and their archive is read back with untarSafe. Naming, retention, the space
 * check, listing, deleting, restore refusals and recovery after an interrupted restore run on
 * FakeMachine, with PANEL_SRV set to /srv/t so that backup and server folders land below it.
 * Retention is driven one backup at a time, with the clock at that backup's time. The recovery
 * cases check both the folders left behind and the exact commands the machine was asked to run.
 */
#include "game/agent/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "game/agent/safedir.h"
#include "game/agent/tarball.h"

#include "game/agent/running.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using panel::testing::TempDir;

// Dereferences the parse result unchecked, so it is only for well-formed times written in the
// tests themselves.
Time at(const char* rfc3339) { return *Time::Parse(rfc3339); }

// The archive of a folder holds its folders and regular files only: a link
// (to a secret outside) and a pipe (which would block a reader) are left
// out, and the walk never waits on the pipe.
TEST(BackupFolder, ArchivesFoldersAndFilesOnlyWithoutWaitingOnPipes) {
  TempDir t;
  const std::string src = t / "srv", out = t / "out";
  fs::create_directories(src + "/world/region");
  fs::create_directories(out);
  // This is 18 bytes with its newline, the second term of the expected byte count below.
  std::ofstream(src + "/server.properties") << "server-port=25565\n";
  std::ofstream(src + "/world/region/r.0.0.mca") << std::string(70000, 'r');
  std::ofstream(t / "secret") << "geheim";
  fs::create_symlink(t / "secret", src + "/world/leak");
  ASSERT_EQ(::mkfifo((src + "/world/console").c_str(), 0600), 0);

  Fd root(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // uid -1 counts any owner, since the temporary files belong to whoever runs the test.
  auto tally = tallyFolder(root.fd, static_cast<uid_t>(-1));
  ASSERT_TRUE(tally) << tally.error().text;
  // Four entries: world, world/region and the two files. The root itself is not counted, and the
  // link and the fifo are left out.
  EXPECT_EQ(tally->entries, 4u);
  EXPECT_EQ(tally->files, 2u);
  EXPECT_EQ(tally->bytes, 70000u + 18u);

  const std::string archive = t / "b.tar.gz";
  uint64_t progressed = 0;
  // The descriptor opened here is handed over to archiveFolder, so the test never closes it.
  // O_EXCL fails if an archive is already there.
  auto written = archiveFolder(root.fd, static_cast<uid_t>(-1),
                               ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600),
                               [&](uint64_t n) { progressed += n; });
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(written->files, 2u);
  // The progress chunks add up to exactly the bytes the tally counted.
  EXPECT_EQ(progressed, tally->bytes);
  // 1 << 20 is a 1 MiB unpack limit, well above the 70018 bytes archived.
  auto un = untarSafe(archive, out, {.limit = 1 << 20, .tooBig = "zu groß"});
  ASSERT_TRUE(un) << un.error().text;
  EXPECT_EQ(fs::file_size(out + "/world/region/r.0.0.mca"), 70000u);
  EXPECT_TRUE(fs::exists(out + "/server.properties"));
  // symlink_status is used so that a link left in the archive is seen even if its target is
  // missing in out.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/world/leak")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/world/console")));

  // measureOnly reads the archive without writing anything, hence the empty destination.
  UntarOptions measure{.limit = 1 << 20, .tooBig = "zu groß", .measureOnly = true};
  auto counted = untarSafe(archive, "", measure);
  ASSERT_TRUE(counted) << counted.error().text;
  EXPECT_EQ(counted->bytes, tally->bytes) << "measuring reads what unpacking would write";
  EXPECT_EQ(counted->files, 2);
}

// Past a cap the backup is refused with a clear text, in the count and in
// the writing alike (the folder may grow between the two).
TEST(BackupFolder, CapsOnEntriesAndPathBytes) {
  TempDir t;
  const std::string src = t / "srv";
  std::string deep = src;
  // Six nested folders with ten-letter names; the deepest lies 65 bytes below the root (60 letters
  // and 5 slashes).
  for (int i = 0; i < 6; ++i) fs::create_directories(deep += "/abcdefghij");
  // Four empty files go into the deepest folder, so the tree has 10 entries: exactly the first
  // cap, and one more than the second.
  for (int i = 0; i < 4; ++i) std::ofstream(deep + "/f" + std::to_string(i));
  Fd root(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An empty want means the call must succeed.
  struct {
    BackupCaps caps;
    std::string want;
  } cases[] = {
      {{.entries = 10, .pathBytes = 1 << 20}, ""},
      {{.entries = 9, .pathBytes = 1 << 20}, "Sicherung abgelehnt: der Server-Ordner hat mehr als 9 Einträge"},
      {{.entries = 100, .pathBytes = 300},
       "Sicherung abgelehnt: die Pfade im Server-Ordner sind zusammen länger als 0 MB"},
  };
  // In the third case each file path alone is at least 68 bytes, so the paths together are far
  // past 300. The limit is shown in whole MB, so 300 bytes reads as 0 MB.
  for (const auto& c : cases) {
    auto counted = tallyFolder(root.fd, static_cast<uid_t>(-1), c.caps);
    EXPECT_EQ(counted ? "" : counted.error().text, c.want);
    // The archive is removed before each case because O_EXCL would refuse the previous case's
    // archive.
    const std::string archive = t / "a.tar.gz";
    ::unlink(archive.c_str());
    auto written = archiveFolder(root.fd, static_cast<uid_t>(-1),
                                 ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), {}, c.caps);
    // The writing checks the same caps again and must fail with the same text as the count.
    EXPECT_EQ(written ? "" : written.error().text, c.want);
  }
}

TEST(Backups, Names) {
  // +01:00 is turned into UTC before naming, so the name falls on the previous day, at 23:30:05.
  EXPECT_EQ(backupFileName(at("2026-03-01T00:30:05+01:00")), "20260228-233005.tar.gz");
  struct Case {
    const char* name;
    bool valid;
  };
  // A counter suffix is valid from -2 to -99 only. Impossible dates and hours, other extensions,
  // the .part name of an unfinished archive and anything with a path in it are all rejected.
  const std::vector<Case> cases = {
      {"20260228-233005.tar.gz", true},  {"20260228-233005-2.tar.gz", true}, {"20260228-233005-99.tar.gz", true},
      {"20260228-233005-1.tar.gz", false}, {"20260228-233005-0.tar.gz", false}, {"20260228-233005-100.tar.gz", false},
      {"20260231-120000.tar.gz", false}, {"20261301-120000.tar.gz", false}, {"20260228-253005.tar.gz", false},
      {"../20260228-233005.tar.gz", false}, {"20260228-233005.tar", false}, {".20260228-233005.tar.gz.part", false},
      {"2026022-233005.tar.gz", false},  {"", false}, {"20260228_233005.tar.gz", false},
      {"20260228-233005.tar.gz/..", false}, {"20260228-233005-.tar.gz", false}, {"2026022a-233005.tar.gz", false},
      {"x20260228-23300.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidBackupName(c.name), c.valid) << c.name;
  // The counter suffix is ignored when the time is read back from a name.
  EXPECT_EQ(backupNameTime("20260228-233005-2.tar.gz")->UnixSec(), at("2026-02-28T23:30:05Z").UnixSec());
}

// Two months of hourly backups, each followed by the retention on the clock
// of its time, leave exactly the three tiers: every backup of the last 24
// hours, the newest of each of the last 14 days and of each of the last 8
// weeks.
TEST(Backups, RetentionOverTwoMonths) {
  // Retention fields go hours, days, weeks, as the literals below also assume.
  const Retention r;  // 24 hours, 14 days, 8 weeks
  std::vector<BackupFile> kept;
  const Time start = at("2026-01-01T00:30:00Z"), end = at("2026-03-01T00:30:00Z");
  // This makes 1417 hourly backups, from 1 January 00:30 to 1 March 00:30 inclusive. Each is
  // added, and then retention runs with now at its own time.
  for (int64_t t = start.UnixSec(); t <= end.UnixSec(); t += 3600) {
    Time now = Time::UnixUTC(t);
    kept.push_back({backupFileName(now), 1, now});
    auto gone = expiredBackups(kept, r, now);
    std::set<std::string> g(gone.begin(), gone.end());
    std::erase_if(kept, [&](const BackupFile& b) { return g.contains(b.Name); });
  }
  std::set<std::string> names;
  for (const auto& b : kept) names.insert(b.Name);

  std::set<std::string> want;
  // These are 24 names, from 28 February 01:30 to 1 March 00:30.
  for (int64_t t = at("2026-02-28T01:30:00Z").UnixSec(); t <= end.UnixSec(); t += 3600) {
    want.insert(backupFileName(Time::UnixUTC(t)));  // the last 24 hours
  }
  // Days 16 to 27 keep their 23:30 backup. The newest backups of 28 February and 1 March are
  // already among the hourly ones, which makes 14 days.
  for (int day = 16; day <= 27; ++day) want.insert(fmt::format("202602{:02}-233000.tar.gz", day));  // 14 days
  // 1 March 2026 is a Sunday, so the weeks ending 1 March and 22 February are already covered.
  // These six Sundays' 23:30 backups complete the 8 weeks.
  for (const char* sunday : {"20260215", "20260208", "20260201", "20260125", "20260118", "20260111"}) {
    want.insert(std::string(sunday) + "-233000.tar.gz");  // 8 weeks, Monday to Sunday
  }
  EXPECT_EQ(names, want);
  // 24 hourly, 12 daily and 6 weekly names.
  EXPECT_EQ(names.size(), 42u);
}

TEST(Backups, RetentionKeepsTheNewestAndForeignNames) {
  const Time now = at("2026-03-01T12:00:00Z");
  // notes.txt has an old time but no time in its name, so no tier ever lets it go.
  std::vector<BackupFile> list = {
      {"20250101-000000.tar.gz", 1, at("2025-01-01T00:00:00Z")},
      {"20250102-000000.tar.gz", 1, at("2025-01-02T00:00:00Z")},
      {"notes.txt", 1, at("2020-01-01T00:00:00Z")},
  };
  // Nothing is in any tier: still the newest stays.
  EXPECT_EQ(expiredBackups(list, Retention{0, 0, 0}, now), std::vector<std::string>{"20250101-000000.tar.gz"});
  EXPECT_TRUE(expiredBackups({list[0]}, Retention{0, 0, 0}, now).empty()) << "never the only backup";
  // Two backups of one day: the newer stands for the day.
  list = {{"20260301-010000.tar.gz", 1, at("2026-03-01T01:00:00Z")},
          {"20260301-020000.tar.gz", 1, at("2026-03-01T02:00:00Z")},
          {"20260228-020000.tar.gz", 1, at("2026-02-28T02:00:00Z")}};
  // Two days are kept: the 02:00 backup stands for 1 March, and the only backup of 28 February
  // stays, which leaves the 01:00 one to go.
  EXPECT_EQ(expiredBackups(list, Retention{0, 2, 0}, now), std::vector<std::string>{"20260301-010000.tar.gz"});

  // Zero tiers are allowed; a negative count or one above kMaxKeep is not.
  EXPECT_TRUE(checkRetention(Retention{0, 0, 0}));
  EXPECT_FALSE(checkRetention(Retention{-1, 14, 8}));
  EXPECT_FALSE(checkRetention(Retention{24, 14, kMaxKeep + 1}));
}

TEST(Backups, SpaceCheck) {
  // Need equal to free still passes.
  EXPECT_TRUE(checkSpace(10, 10));
  auto st = checkSpace(2'000'000'000, 500'000'000);
  ASSERT_FALSE(st);
  // MB here is 10^6 bytes, shown with one decimal.
  EXPECT_EQ(st.error().text, "Nicht genug freier Speicherplatz für die Sicherung: 2000.0 MB nötig, 500.0 MB frei");
}

// Listing, deleting and the refusals before a restore job, on the in-memory
// machine.
TEST(Backups, ListDeleteAndRestoreRefusals) {
  // With PANEL_SRV at /srv/t, the backups of server 3fa91c lie in the folder d below.
  panel::testing::ScopedEnv srv("PANEL_SRV", "/srv/t");
  panel::testing::FakeMachine m;
  const std::string d = "/srv/t/backups/3fa91c";
  m.SetFile(d + "/20260301-120000.tar.gz", "aaaa", 0640);
  m.SetFile(d + "/20260302-120000.tar.gz", "bb", 0640);
  // These are entries the list must skip: an unfinished .part archive, a foreign name and a folder
  // with a valid backup name.
  m.SetFile(d + "/.20260303-120000.tar.gz.part", "c", 0640);
  m.SetFile(d + "/notes.txt", "x");
  m.SetDir(d + "/20260228-120000.tar.gz");

  auto list = backupListAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Backups.size(), 2u);
  EXPECT_EQ(list->Backups[0].Name, "20260302-120000.tar.gz") << "newest first";
  // Sizes come from the file contents: 2 bytes for the newer backup and 4 for the older.
  EXPECT_EQ(list->Backups[0].Size, 2u);
  EXPECT_EQ(list->Backups[1].Size, 4u);

  ASSERT_TRUE(backupDeleteAction(m, false, R"({"id":"3fa91c","name":"20260301-120000.tar.gz"})"));
  EXPECT_FALSE(m.Exists(d + "/20260301-120000.tar.gz"));
  // Deleting again finds nothing and reports NotFound, naming the backup.
  auto gone = backupDeleteAction(m, false, R"({"id":"3fa91c","name":"20260301-120000.tar.gz"})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(gone.error().text, "Sicherung 20260301-120000.tar.gz nicht gefunden");
  EXPECT_FALSE(backupDeleteAction(m, false, R"({"id":"3fa91c","name":"20260228-120000.tar.gz"})")) << "never a folder";
  EXPECT_TRUE(m.Exists(d + "/20260228-120000.tar.gz"));
  // A name with a path in it is refused as invalid rather than as missing.
  EXPECT_EQ(backupDeleteAction(m, false, R"({"id":"3fa91c","name":"../../etc/passwd"})").error().text,
            "ungültige Sicherung");

  // The archive was deleted above, so the restore is refused as NotFound. A folder carrying a
  // backup name is refused the same way.
  auto r = restoreAction(m, false, R"({"id":"3fa91c","name":"20260301-120000.tar.gz"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(restoreAction(m, false, R"({"id":"3fa91c","name":"20260228-120000.tar.gz"})").error().kind, ErrorKind::NotFound);
  // No command was run: each refusal comes before the job that would stop the server.
  EXPECT_TRUE(m.Calls().empty());
}

// What a restore the agent did not live to finish leaves behind: between the
// two renames the server folder is missing and its state lies in
// ".replaced-<id>"; after both, the old state lies beside the restored one.
TEST(Backups, InterruptedRestoreIsRecovered) {
  panel::testing::ScopedEnv srv("PANEL_SRV", "/srv/t");
  panel::testing::TempDir logs;
  panel::testing::ScopedEnv logDir("PANEL_LOG", logs.path());
  // d is the server folder, old the previous state parked during the swap, and fresh the unpacked
  // archive.
  const std::string d = "/srv/t/servers/3fa91c", old = "/srv/t/.replaced-3fa91c", fresh = "/srv/t/.restore-3fa91c";
  {
    panel::testing::FakeMachine m;
    m.SetFile(old + "/world/level.dat", "old world", 0640);
    m.SetFile(fresh + "/world/level.dat", "restored", 0640);
    // The server folder is missing, so the parked previous state is moved back and true is
    // returned, and the unpacked copy is discarded.
    EXPECT_TRUE(recoverRestore(m, "3fa91c"));
    EXPECT_EQ(m.File(d + "/world/level.dat"), "old world") << "the previous state is back in place";
    EXPECT_FALSE(m.Exists(old));
    EXPECT_FALSE(m.Exists(fresh));
    EXPECT_TRUE(m.Calls().empty());
    // A second call finds no spare folders and returns false.
    EXPECT_FALSE(recoverRestore(m, "3fa91c")) << "nothing left to do";
    EXPECT_EQ(m.File(d + "/world/level.dat"), "old world");
  }
  {
    panel::testing::FakeMachine m;
    // Here the swap has finished: the restored folder stays, the parked one is removed, and only
    // the owner is set again, recursively, to the server's user and group.
    m.Program("chown");
    m.SetFile(d + "/world/level.dat", "restored", 0640);
    m.SetFile(old + "/world/level.dat", "old world", 0640);
    EXPECT_FALSE(recoverRestore(m, "3fa91c"));
    EXPECT_EQ(m.File(d + "/world/level.dat"), "restored") << "a finished swap stays";
    EXPECT_FALSE(m.Exists(old));
    EXPECT_EQ(m.CommandLines(), (std::vector<std::string>{"chown -R gs_3fa91c:gs_3fa91c " + d}));
  }
  {
    // Starting the server puts its folder back first.
    panel::testing::FakeMachine m;
    m.Program("systemctl");
    m.SetFile(old + "/server.properties", "motd=x", 0640);
    // A real start recovers the folder before reset-failed and start, so the unit starts on the
    // previous state.
    ASSERT_TRUE(actionAction(m, false, R"({"id":"3fa91c","op":"start"})"));
    EXPECT_EQ(m.File(d + "/server.properties"), "motd=x");
    EXPECT_EQ(m.CommandLines(), (std::vector<std::string>{"systemctl reset-failed redazedivu-gs-3fa91c.service",
                                                           "systemctl start redazedivu-gs-3fa91c.service"}));
  }
  {
    panel::testing::FakeMachine m;
    m.SetFile(old + "/server.properties", "motd=x", 0640);
    // In test mode the start neither recovers nor runs anything.
    ASSERT_TRUE(actionAction(m, true, R"({"id":"3fa91c","op":"start"})"));
    EXPECT_TRUE(m.Exists(old)) << "a start in test mode touches nothing";
    EXPECT_TRUE(m.Calls().empty());
  }
}

}  // namespace
}  // namespace panel::game::agent

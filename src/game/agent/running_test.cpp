/*
 * Tests the agent's actions on running game servers: reading systemd status, batched and per-unit
 * status queries, crash causes, start, stop and restart, console commands, log tails, player lists
 * and deletion. The actions run against a FakeMachine, and the tests compare its recorded command
 * lines, which also shows when test mode or a refused request runs nothing. The Running fixture
 * points PANEL_SRV and PANEL_LOG at a temporary folder, so log files written there are the ones
 * the agent tails. Delete builds on that fixture and programs systemctl, userdel and ufw replies
 * before every test.
 */
#include "game/agent/running.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/timeutil.h"
#include "game/agent/create.h"
#include "game/agent/spec.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

// The actions on running servers outside test mode run on the in-memory
// machine: the exact systemctl, journalctl, userdel and ufw calls, and what
// the actions make of the answers. Only the game's own log file is read from
// a real folder, as the agent reads it by descriptor.
namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using testing::ProgReply;
using testing::ScopedEnv;
using testing::TempDir;
using lineList = std::vector<std::string>;

// Answers "systemctl show" like systemd: one block per unit named, blocks
// separated by an empty line; bbbbbb is running, every other unit unknown.
ProgReply showBlocks(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // Arguments such as "show", "-p" and the property names are skipped, so only unit names
    // produce blocks.
    if (!a.ends_with(".service")) continue;
    // The empty line goes between blocks and never before the first one, so two units give
    // "Id=a...\n...\n\nId=b...".
    if (!out.empty()) out += "\n";
    out += "Id=" + a + "\n";
    // Any unit whose name contains bbbbbb is reported active with 2048 bytes. Every other unit
    // gets the values that parseStatus reads as inactive, memory 0 and no start time.
    out += a.find("bbbbbb") != std::string::npos
               ? "ActiveState=active\nMemoryCurrent=2048\nActiveEnterTimestamp=@1700000000\n"
               : "ActiveState=inactive\nMemoryCurrent=[not set]\nActiveEnterTimestamp=\n";
  }
  return {out};
}

// Every status query appends these properties in this order, and the expected command lines below
// are built from this text. If the agent asks for different properties or a different order, this
// string has to change with it.
const std::string kShowProps =
    "-p ActiveState -p SubState -p Result -p ExecMainCode -p ExecMainStatus -p MemoryCurrent -p "
    "ActiveEnterTimestamp -p ExecMainExitTimestamp -p NRestarts --timestamp=unix";

// Each test gets its own temporary folder, used as both the server root and the log root, and a
// fresh fake machine.
class Running : public ::testing::Test {
 protected:
  TempDir t_;
  // The tests below write servers/<id>/logs/latest.log under t_ and expect the agent to read it
  // from there.
  ScopedEnv srv_{"PANEL_SRV", t_.path()};
  ScopedEnv log_{"PANEL_LOG", t_.path()};
  FakeMachine m;
};

TEST(Status, ParseShowOutput) {
  // A unix timestamp such as @1700000000 becomes Since as formatted Time text. Parsing that text
  // back gives the same seconds.
  auto st = parseStatus("ActiveState=active\nMemoryCurrent=123456789\nActiveEnterTimestamp=@1700000000\n");
  EXPECT_EQ(st.Active, "active");
  EXPECT_EQ(st.Memory, 123456789u);
  EXPECT_EQ(st.Since, Time::Unix(1700000000).Format());
  EXPECT_EQ(Time::Parse(st.Since)->UnixSec(), 1700000000);

  // Never started, memory not known, and a line without "=".
  auto never = parseStatus("MemoryCurrent=[not set]\nActiveEnterTimestamp=\nActiveState=inactive\nnoise\n");
  // "[not set]" memory reads as 0, an empty timestamp gives an empty Since, and the line without
  // "=" is ignored.
  EXPECT_EQ(never, (ServerStatus{"inactive", 0, ""}));
  EXPECT_EQ(parseStatus(""), ServerStatus{});
  // @0 gives no Since and a negative memory gives 0, so the result equals the empty default
  // status.
  EXPECT_EQ(parseStatus("ActiveEnterTimestamp=@0\nMemoryCurrent=-5\n"), ServerStatus{});
  // The JSON carries active, memory and since even when they are empty. It has no crash key while
  // Crash is empty; compare the crash case further down.
  EXPECT_EQ(json::Marshal(never), R"({"active":"inactive","memory":0,"since":""})");
}

TEST(Status, ParseBatchedBlocksById) {
  // Blocks are split at the empty line and matched by their Id line, whether that line comes first
  // or last in the block.
  auto m = parseStatusBlocks(
      "ActiveState=active\nMemoryCurrent=10\nActiveEnterTimestamp=@1700000000\nId=redazedivu-gs-aaaaaa.service\n\n"
      "Id=redazedivu-gs-bbbbbb.service\nActiveState=failed\nMemoryCurrent=[not set]\nActiveEnterTimestamp=\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["redazedivu-gs-aaaaaa.service"], (ServerStatus{"active", 10, Time::Unix(1700000000).Format()}));
  // A failed unit with no Result property still gets the failed-start text, just without a cause
  // in parentheses.
  EXPECT_EQ(m["redazedivu-gs-bbbbbb.service"], (ServerStatus{"failed", 0, "", "Start fehlgeschlagen"}));
}

TEST(Status, CrashCauseFromProperties) {
  // ExecMainCode=2 with status 9 is read as a signal and shown with its signal name.
  EXPECT_EQ(parseStatus("ActiveState=failed\nResult=exit-code\nExecMainCode=2\nExecMainStatus=9\n").Crash,
            "beendet durch Signal 9 (SIGKILL)");
  // Result=oom-kill takes precedence over the signal. A unit in auto-restart counts as crashing
  // even though its ActiveState is activating.
  EXPECT_EQ(parseStatus("ActiveState=activating\nSubState=auto-restart\nResult=oom-kill\nExecMainCode=2\n"
                        "ExecMainStatus=9\n").Crash,
            "vom Kernel wegen Speichermangels beendet (OOM-Kill)");
  EXPECT_EQ(parseStatus("ActiveState=failed\nResult=resources\nExecMainCode=0\n").Crash,
            "Start fehlgeschlagen (resources)");
  EXPECT_EQ(parseStatus("ActiveState=inactive\nSubState=dead\nExecMainCode=1\nExecMainStatus=143\n").Crash, "")
      << "a stopped server is not a crash";
}

// In test mode, invalid IDs (uppercase or path-like) are dropped and a duplicate collapses into
// one map key. The valid ID gets fixed sample values without any command being run.
TEST_F(Running, StatusInTestModeSkipsInvalidIdsAndRunsNothing) {
  auto r = statusAction(m, true, R"({"ids":["3fa91c","ABC","3fa91c","../x"]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at("3fa91c").Active, "active");
  EXPECT_EQ(r->at("3fa91c").Memory, 1250000000u);
  // Malformed JSON params make the action fail rather than return an empty map.
  EXPECT_FALSE(statusAction(m, true, "{bad"));
  EXPECT_TRUE(m.Calls().empty());
}

TEST_F(Running, BatchAndEachGiveTheSameReply) {
  m.On("systemctl", showBlocks);
  // The list holds an invalid ID and a duplicate. The per-unit path asks for aaaaaa twice and
  // skips NOPE, while the batch asks for each distinct valid unit once.
  std::vector<std::string> ids = {"aaaaaa", "bbbbbb", "NOPE", "aaaaaa"};
  auto each = statusEach(m, ids);
  auto batch = statusBatch(m, ids);
  EXPECT_EQ(json::Marshal(batch), json::Marshal(each));
  EXPECT_EQ(batch["bbbbbb"].Memory, 2048u);
  // The first three lines come from statusEach, one show per valid entry in input order. The last
  // line is statusBatch's single call, which adds -p Id so it can match each block to its unit.
  EXPECT_EQ(m.CommandLines(),
            (lineList{"systemctl show redazedivu-gs-aaaaaa.service " + kShowProps,
                   "systemctl show redazedivu-gs-bbbbbb.service " + kShowProps,
                   "systemctl show redazedivu-gs-aaaaaa.service " + kShowProps,
                   "systemctl show redazedivu-gs-aaaaaa.service redazedivu-gs-bbbbbb.service " + kShowProps +
                       " -p Id"}));
  EXPECT_TRUE(m.Calls()[0].query) << "status only reads";
}

// With the bus, systemctl is asked only for a unit the bus left out.
TEST_F(Running, BusAnswersFirst) {
  m.On("systemctl", showBlocks);
  std::vector<std::string> asked;
  // The bus stub records the units it was asked about and answers only for aaaaaa.
  BusQuery bus = [&](const std::vector<std::string>& units) {
    asked = units;
    std::map<std::string, UnitProps> out;
    out["redazedivu-gs-aaaaaa.service"] = {.ActiveState = "active", .MemoryCurrent = 7};
    return std::optional(out);
  };
  auto r = statusBatch(m, {"aaaaaa", "bbbbbb"}, bus);
  EXPECT_EQ(asked, (lineList{"redazedivu-gs-aaaaaa.service", "redazedivu-gs-bbbbbb.service"}));
  // The bus answer carries no start time, so Since stays empty, and the memory is the bus's 7.
  EXPECT_EQ(r["aaaaaa"], (ServerStatus{"active", 7, ""}));
  EXPECT_EQ(r["bbbbbb"].Memory, 2048u);
  // Only bbbbbb, which is missing from the bus map, goes to systemctl, as a single-unit show
  // without the -p Id suffix.
  EXPECT_EQ(m.CommandLines(), (lineList{"systemctl show redazedivu-gs-bbbbbb.service " + kShowProps}));
}

TEST_F(Running, CrashingServerReportsItsCause) {
  // A unit in auto-restart after exit code 1 counts as crashing. Its crash text appends the newest
  // journal lines.
  m.Program("systemctl", {"Id=redazedivu-gs-3fa91c.service\nActiveState=activating\nSubState=auto-restart\n"
                          "Result=exit-code\nExecMainCode=1\nExecMainStatus=1\nMemoryCurrent=[not set]\n"});
  m.Program("journalctl", {"Starting\nError: LinkageError occurred\nclass file version 65.0\nonly up to 61.0\n"});
  // The fake journal returns four lines and the crash text keeps the last three, joined by " | ",
  // so "Starting" is left out.
  const std::string want =
      "beendet mit Exit-Code 1: Error: LinkageError occurred | class file version 65.0 | only up to 61.0";
  EXPECT_EQ(serverStatus(m, "3fa91c").Crash, want);
  EXPECT_EQ(statusBatch(m, {"3fa91c"})["3fa91c"].Crash, want);
  // watchStart returns the same crash text when the server crashes while being watched.
  EXPECT_EQ(watchStart(m, "3fa91c"), want);
  EXPECT_EQ(json::Marshal(serverStatus(m, "3fa91c")),
            R"({"active":"activating","memory":0,"since":"","crash":")" + want + R"("})");
  // The second recorded call, after the systemctl show, asks the journal for three plain message
  // lines of the unit.
  EXPECT_EQ(m.CommandLines()[1], "journalctl -u redazedivu-gs-3fa91c.service -n 3 --no-pager -o cat");

  // An empty journal: the game's own log gives the lines.
  m.Program("journalctl", {"-- No entries --"});
  // With the journal reporting "-- No entries --", the log file written here becomes the source.
  fs::create_directories(t_.path() + "/servers/3fa91c/logs");
  std::ofstream(t_.path() + "/servers/3fa91c/logs/latest.log") << "a\nb\nc\nd\n";
  // Of the four log lines, only the last three (b, c, d) are kept.
  EXPECT_EQ(serverStatus(m, "3fa91c").Crash, "beendet mit Exit-Code 1: b | c | d");
}

TEST_F(Running, ServerThatStaysUpIsWatchedToTheEnd) {
  m.Program("systemctl", {"ActiveState=active\nSubState=running"});
  // The watch is shortened to 1.2 s. A server that stays active for the whole time yields an empty
  // result.
  setStartWatchForTest(std::chrono::milliseconds(1200));
  EXPECT_EQ(watchStart(m, "3fa91c"), "");
  // An empty duration is passed after the check so the shortened watch does not carry over into
  // later tests.
  setStartWatchForTest({});
  // At least two recorded calls show the state was polled more than once during the watch.
  EXPECT_GE(m.Calls().size(), 2u);
}

TEST_F(Running, StartStopRestart) {
  m.Program("systemctl");
  for (const char* op : {"start", "stop", "restart"}) {
    ASSERT_TRUE(actionAction(m, false, fmt::format(R"({{"id":"3fa91c","op":"{}"}})", op)));
  }
  // start and restart are each preceded by reset-failed, which clears a failed unit state first.
  // stop goes straight to systemctl stop.
  EXPECT_EQ(m.CommandLines(),
            (lineList{"systemctl reset-failed redazedivu-gs-3fa91c.service",
                      "systemctl start redazedivu-gs-3fa91c.service", "systemctl stop redazedivu-gs-3fa91c.service",
                      "systemctl reset-failed redazedivu-gs-3fa91c.service",
                      "systemctl restart redazedivu-gs-3fa91c.service"}));
  m.ClearCalls();
  EXPECT_EQ(actionAction(m, false, R"({"id":"../x","op":"start"})").error().text, "ungültige Server-ID");
  EXPECT_EQ(actionAction(m, false, R"({"id":"3fa91c","op":"kill"})").error().text, "unbekannte Aktion");
  EXPECT_TRUE(m.Calls().empty()) << "refusals run nothing";

  // A nonzero exit status (1 here) turns systemctl's output into the error text, prefixed with the
  // program name.
  m.Program("systemctl", {"Job for redazedivu-gs-3fa91c.service failed.", 1});
  EXPECT_EQ(actionAction(m, false, R"({"id":"3fa91c","op":"start"})").error().text,
            "systemctl: Job for redazedivu-gs-3fa91c.service failed.");

  m.ClearCalls();
  EXPECT_TRUE(actionAction(m, true, R"({"id":"3fa91c","op":"start"})"));
  EXPECT_TRUE(m.Calls().empty()) << "test mode only logs";
}

TEST(Command, ConsoleLineRules) {
  // 256 characters is the longest accepted line; one character more is refused.
  const std::string max(256, 'a');
  struct Case {
    std::string in, want;
  };
  // Surrounding white space and a single leading slash are removed before the length check, so "/"
  // plus 256 characters still passes and "//x" keeps one slash. A control character inside the
  // line (tab, newline, DEL or the two-byte U+0085) refuses it, while other UTF-8 letters pass.
  const Case cases[] = {
      {"  /say hi  ", "say hi"},
      {"list", "list"},
      {"//x", "/x"},
      {"/", ""},
      {"   ", ""},
      {"", ""},
      {max, max},
      {"/" + max, max},
      {max + "a", ""},
      {"say a\tb", ""},
      {"say a\nb", ""},
      {"say \x7f", ""},
      {"say \xc2\x85x", ""},  // U+0085 inside (at the end it is trimmed as white space)
      {"say gr\xc3\xbc\xc3\x9f", "say gr\xc3\xbc\xc3\x9f"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleLine(c.in), c.want) << c.in;
}

TEST_F(Running, CommandErrors) {
  {
    // An invalid ID is reported with the same text as an invalid command.
    EXPECT_EQ(commandAction(m, true, R"({"id":"BAD","cmd":"list"})").error().text, "ungültiger Befehl");
    // A command made of only a slash and spaces trims to nothing and is refused.
    EXPECT_EQ(commandAction(m, true, R"({"id":"3fa91c","cmd":" / "})").error().text, "ungültiger Befehl");
    EXPECT_TRUE(commandAction(m, true, R"({"id":"3fa91c","cmd":"/say hi"})"));
    EXPECT_TRUE(m.Calls().empty());
  }
  m.Program("systemctl", {"ActiveState=inactive"});
  // Outside test mode the unit state is checked first, and an inactive unit is refused before the
  // console is tried.
  EXPECT_EQ(commandAction(m, false, R"({"id":"3fa91c","cmd":"list"})").error().text, "Server läuft nicht");
  // Running, but no FIFO (no reader): never created by the agent.
  m.Program("systemctl", {"ActiveState=active"});
  EXPECT_EQ(commandAction(m, false, R"({"id":"3fa91c","cmd":"list"})").error().text, "Konsole nicht erreichbar");
  EXPECT_FALSE(fs::exists(fifoPath("3fa91c")));
}

TEST(Log, LinesCountAndLastLines) {
  // Zero, negative and over-1000 counts fall back to 300. Counts from 1 to 1000 pass unchanged.
  for (int64_t n : {0, -5, 5000, 1001}) EXPECT_EQ(logLines(n), 300) << n;
  for (int64_t n : {1, 40, 1000}) EXPECT_EQ(logLines(n), n);
  // CRLF endings come back as plain line feeds.
  EXPECT_EQ(lastLogLines("a\r\nb\nc\n", 2), "b\nc") << "a final line feed ends the last line";
  EXPECT_EQ(lastLogLines("a\n\nb\n", 2), "\nb") << "empty lines inside count";
  EXPECT_EQ(lastLogLines("a\r\nb\nc", 2), "b\nc");
  // Asking for more lines than exist returns all of them.
  EXPECT_EQ(lastLogLines("a\r\nb\r\nc", 5), "a\nb\nc");
  EXPECT_EQ(lastLogLines("", 5), "");
}

TEST_F(Running, TailOfLargeFileAndJournalFallback) {
  m.Program("journalctl", {"journal line\n"});
  const std::string logs = t_.path() + "/servers/3fa91c/logs";
  fs::create_directories(logs);
  {
    // 10 MB: a first line far longer than 1 MiB, then numbered lines. Read
    // from the start, the long line would end the reading with nothing.
    std::ofstream f(logs + "/latest.log");
    f << std::string(9'000'000, 'x') << "\n";
    for (int i = 0; i < 100000; ++i) f << "line " << i << "\r\n";
  }
  // Only the tail of the file is returned, with the CRLF endings stripped from the three lines.
  EXPECT_EQ(tailLog(m, "3fa91c", 3), "line 99997\nline 99998\nline 99999");
  // 5000 is out of range, so 300 lines come back, joined by 299 line feeds. The file answered, so
  // journalctl was not run.
  auto r = logAction(m, false, R"({"id":"3fa91c","lines":5000})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->Log.begin(), r->Log.end(), '\n'), 299);
  EXPECT_TRUE(m.Calls().empty());

  // The game's user owns the folder: a link to a file elsewhere is not
  // followed, the journal answers instead.
  fs::remove(logs + "/latest.log");
  std::ofstream(t_.path() + "/secret") << "root-only\n";
  fs::create_symlink(t_.path() + "/secret", logs + "/latest.log");
  EXPECT_EQ(tailLog(m, "3fa91c", 7), "journal line");
  // The journal fallback asks for exactly the requested count.
  EXPECT_EQ(m.CommandLines(), (lineList{"journalctl -u redazedivu-gs-3fa91c.service -n 7 --no-pager -o cat"}));

  // An uppercase ID is refused as invalid.
  EXPECT_EQ(logAction(m, false, R"({"id":"3FA91C","lines":5})").error().text, "ungültige Server-ID");
  // Test mode returns a sample log that contains a startup completion line.
  EXPECT_NE(logAction(m, true, R"({"id":"3fa91c"})")->Log.find("Done (8.120s)!"), std::string::npos);
}

TEST(Players, NewestMatchingLineWins) {
  struct Case {
    const char* log;
    Players want;
  };
  // Only the last matching line counts. Empty names between commas and trailing spaces are
  // dropped, and the colon after "online" is optional.
  const Case cases[] = {
      {"[12:00:00] [Server thread/INFO]: There are 0 of a max of 20 players online:", {0, 20, {}}},
      {"There are 2 of a max of 20 players online: Alice, , Bob ", {2, 20, {"Alice", "Bob"}}},
      {"There are 1 of a max of 10 players online: Old\nchat\nThere are 3 of a max of 10 players online: A, B, C\nx",
       {3, 10, {"A", "B", "C"}}},
      {"There are 5 of a max of 8 players online Eve", {5, 8, {"Eve"}}},
      {"nothing here\n", {0, 0, {}}},
      {"", {0, 0, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePlayers(c.log), c.want) << c.log;
  // An empty Players value writes its names as [] in the JSON.
  EXPECT_EQ(json::Marshal(Players{}), R"({"online":0,"max":0,"names":[]})");
}

TEST_F(Running, StoppedServerHasNoPlayers) {
  // An inactive unit yields the empty Players value rather than an error.
  m.Program("systemctl", {"ActiveState=inactive"});
  auto r = playersAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Players{});
  // "x" is refused as an invalid server ID.
  EXPECT_EQ(playersAction(m, false, R"({"id":"x"})").error().text, "ungültige Server-ID");
}

class Delete : public Running {
 protected:
  // Every Delete test starts with systemctl and userdel programmed to succeed and ufw reporting an
  // active firewall.
  void SetUp() override {
    m.Program("systemctl");
    m.Program("userdel");
    m.Program("/usr/sbin/ufw", {"Status: active"});
  }
  // The temporary folder is also PANEL_SRV, so servers/ and .deleted/ both live under it.
  const std::string root_ = t_.path();
};

TEST_F(Delete, ArchivesDirectoryAndRemovesEverything) {
  m.SetFile(root_ + "/servers/3fa91c/world/level.dat", "w");
  m.SetFile("/etc/systemd/system/redazedivu-gs-3fa91c.service", "[Service]\n");
  m.SetFile("/etc/systemd/system/redazedivu-gs-3fa91c.socket", "[Socket]\n");
  m.SetFile("/etc/systemd/system/redazedivu-gs-3fa91c.service.d/crashloop.conf", "[Unit]\n");

  // The port selects the firewall rules, and both its tcp and udp rules are deleted.
  auto r = deleteAction(m, false, R"({"id":"3fa91c","port":25570})");
  ASSERT_TRUE(r) << r.error().text;
  const std::string prefix = root_ + "/.deleted/3fa91c-";
  ASSERT_TRUE(r->Archive.starts_with(prefix)) << r->Archive;
  EXPECT_EQ(r->Archive.size(), prefix.size() + 15);  // YYYYMMDD-HHMMSS
  EXPECT_EQ(m.File(r->Archive + "/world/level.dat"), "w");
  EXPECT_FALSE(m.Exists(root_ + "/servers/3fa91c"));
  // The archive folder .deleted is created with mode 0700.
  EXPECT_EQ(m.Mode(root_ + "/.deleted"), 0700u);
  EXPECT_FALSE(m.Exists("/etc/systemd/system/redazedivu-gs-3fa91c.service"));
  EXPECT_FALSE(m.Exists("/etc/systemd/system/redazedivu-gs-3fa91c.socket"));
  EXPECT_FALSE(m.Exists("/etc/systemd/system/redazedivu-gs-3fa91c.service.d/crashloop.conf"));
  // Service and socket are disabled and stopped in one call, systemd is reloaded once the unit
  // files are gone, and then the game user is removed. sshd -T is read to learn the SSH port, and
  // the rules are deleted only after ufw status reports active.
  EXPECT_EQ(m.CommandLines(), (lineList{
                                  "systemctl disable --now redazedivu-gs-3fa91c.service redazedivu-gs-3fa91c.socket",
                                  "systemctl daemon-reload",
                                  "userdel gs_3fa91c",
                                  "sshd -T",
                                  "ufw status",
                                  "ufw delete allow 25570/tcp",
                                  "ufw delete allow 25570/udp",
                              }));
}

TEST_F(Delete, MissingDirectoryNoPortAndTestMode) {
  // Port 0 skips every firewall step. The missing server folder still yields an archive path, but
  // .deleted is never created.
  auto r = deleteAction(m, false, R"({"id":"3fa91c","port":0})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->Archive.starts_with(root_ + "/.deleted/3fa91c-"));
  EXPECT_FALSE(m.Exists(root_ + "/.deleted")) << "nothing to archive";
  EXPECT_EQ(m.CommandLines(), (lineList{"systemctl disable --now redazedivu-gs-3fa91c.service redazedivu-gs-3fa91c.socket",
                                     "systemctl daemon-reload", "userdel gs_3fa91c"}));
  EXPECT_EQ(deleteAction(m, false, R"({"id":"../etc"})").error().text, "ungültige Server-ID");

  // The firewall off: the port rules are left alone.
  m.ClearCalls();
  // An inactive firewall stops the sequence after the status query.
  m.Program("/usr/sbin/ufw", {"Status: inactive"});
  ASSERT_TRUE(deleteAction(m, false, R"({"id":"3fa91c","port":25570})"));
  EXPECT_EQ(m.CommandLines().back(), "ufw status");

  // A port that is the panel's or SSH's is never a game server's: its rules
  // stay, whatever the caller names.
  ScopedEnv listen("PANEL_LISTEN", ":9443");
  // PANEL_LISTEN names the panel's port 9443 and sshd -T is made to report port 2222. ufw is
  // active again, so only the protected-port check can keep the rules in place.
  m.Program("/usr/sbin/ufw", {"Status: active"});
  m.On("sshd", [](const lineList&) { return ProgReply{"port 2222\n"}; });
  for (const char* port : {"9443", "2222"}) {
    m.ClearCalls();
    ASSERT_TRUE(deleteAction(m, false, std::string(R"({"id":"3fa91c","port":)") + port + "}"));
    // Neither protected port leads to any ufw call, not even the status query.
    for (const auto& line : m.CommandLines()) EXPECT_FALSE(line.starts_with("ufw")) << port << ": " << line;
  }

  m.ClearCalls();
  m.SetFile(root_ + "/servers/3fa91c/server.jar", "x");
  // In test mode the server folder stays in place and no command is run.
  ASSERT_TRUE(deleteAction(m, true, R"({"id":"3fa91c","port":25570})"));
  EXPECT_TRUE(m.Calls().empty());
  EXPECT_TRUE(m.Exists(root_ + "/servers/3fa91c/server.jar"));
}

}  // namespace
}  // namespace panel::game::agent

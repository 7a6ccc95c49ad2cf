#include "game/agent/running.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "core/timeutil.h"
#include "game/agent/catalogue_testutil.h"
#include "game/agent/create.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Shell scripts first on PATH standing in for system tools the actions run;
// each call appends its command line to calls.log.
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.path() + ":" + std::getenv("PATH")) {}
  void Add(const std::string& name, const std::string& body) {
    std::string file = dir_.path() + "/" + name;
    std::ofstream(file) << "#!/bin/sh\necho \"" << name << " $*\" >> " << dir_.path() << "/calls.log\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(readAll(dir_.path() + "/calls.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST(Status, ParseShowOutput) {
  auto st = parseStatus("ActiveState=active\nMemoryCurrent=123456789\nActiveEnterTimestamp=@1700000000\n");
  EXPECT_EQ(st.Active, "active");
  EXPECT_EQ(st.Memory, 123456789u);
  EXPECT_EQ(st.Since, Time::Unix(1700000000).Format());
  EXPECT_EQ(Time::Parse(st.Since)->UnixSec(), 1700000000);

  // Never started, memory not known, and a line without "=".
  auto never = parseStatus("MemoryCurrent=[not set]\nActiveEnterTimestamp=\nActiveState=inactive\nnoise\n");
  EXPECT_EQ(never, (ServerStatus{"inactive", 0, ""}));
  EXPECT_EQ(parseStatus(""), ServerStatus{});
  EXPECT_EQ(parseStatus("ActiveEnterTimestamp=@0\nMemoryCurrent=-5\n"), ServerStatus{});
  EXPECT_EQ(json::Marshal(never), R"({"active":"inactive","memory":0,"since":""})");
}

TEST(Status, ParseBatchedBlocksById) {
  auto m = parseStatusBlocks(
      "ActiveState=active\nMemoryCurrent=10\nActiveEnterTimestamp=@1700000000\nId=redazedivu-gs-aaaaaa.service\n\n"
      "Id=redazedivu-gs-bbbbbb.service\nActiveState=failed\nMemoryCurrent=[not set]\nActiveEnterTimestamp=\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["redazedivu-gs-aaaaaa.service"], (ServerStatus{"active", 10, Time::Unix(1700000000).Format()}));
  EXPECT_EQ(m["redazedivu-gs-bbbbbb.service"], (ServerStatus{"failed", 0, "", "Start fehlgeschlagen"}));
}

TEST(Status, ActionSkipsInvalidIdsInTestMode) {
  ScopedEnv dry("PANEL_DRYRUN", "1");
  auto r = statusAction(R"({"ids":["3fa91c","ABC","3fa91c","../x"]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at("3fa91c").Active, "active");
  EXPECT_EQ(r->at("3fa91c").Memory, 1250000000u);
  EXPECT_FALSE(statusAction("{bad"));
}

TEST(Status, BatchAndEachGiveTheSameReply) {
  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  // Answers "show" like systemd: one block per unit, blocks separated by an
  // empty line; bbbbbb is running, every other unit is unknown.
  tools.Add("systemctl", R"(first=1
for a in "$@"; do
  case "$a" in *.service)
    [ $first = 1 ] || echo; first=0
    echo "Id=$a"
    case "$a" in *bbbbbb*) echo ActiveState=active; echo MemoryCurrent=2048; echo ActiveEnterTimestamp=@1700000000;;
      *) echo ActiveState=inactive; echo MemoryCurrent=[not set]; echo ActiveEnterTimestamp=;; esac;;
  esac
done)");
  std::vector<std::string> ids = {"aaaaaa", "bbbbbb", "NOPE", "aaaaaa"};
  auto each = statusEach(ids);
  auto batch = statusBatch(ids);
  EXPECT_EQ(json::Marshal(batch), json::Marshal(each));
  EXPECT_EQ(batch["bbbbbb"].Memory, 2048u);
  EXPECT_EQ(tools.Calls().size(), 4u) << "three single calls and one batched call";
}

TEST(Status, CrashingServerReportsItsCause) {
  EXPECT_EQ(parseStatus("ActiveState=failed\nResult=exit-code\nExecMainCode=2\nExecMainStatus=9\n").Crash,
            "beendet durch Signal 9");
  EXPECT_EQ(parseStatus("ActiveState=failed\nResult=resources\nExecMainCode=0\n").Crash,
            "Start fehlgeschlagen (resources)");
  EXPECT_EQ(parseStatus("ActiveState=inactive\nSubState=dead\nExecMainCode=1\nExecMainStatus=143\n").Crash, "")
      << "a stopped server is not a crash";

  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("systemctl",
            "echo Id=redazedivu-gs-3fa91c.service; echo ActiveState=activating; echo SubState=auto-restart; echo Result=exit-code; echo ExecMainCode=1; "
            "echo ExecMainStatus=1; echo MemoryCurrent=[not set]");
  tools.Add("journalctl",
            "printf 'Starting\\nError: LinkageError occurred\\nclass file version 65.0\\nonly up to 61.0\\n'");
  const std::string want =
      "beendet mit Exit-Code 1: Error: LinkageError occurred | class file version 65.0 | only up to 61.0";
  EXPECT_EQ(status("3fa91c").Crash, want);
  EXPECT_EQ(statusBatch({"3fa91c"})["3fa91c"].Crash, want);
  EXPECT_EQ(watchStart("3fa91c"), want);
  EXPECT_EQ(json::Marshal(status("3fa91c")),
            R"({"active":"activating","memory":0,"since":"","crash":")" + want + R"("})");
}

TEST(Status, ServerThatStaysUpIsWatchedToTheEnd) {
  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("systemctl", "echo ActiveState=active; echo SubState=running");
  setStartWatchForTest(std::chrono::milliseconds(1200));
  EXPECT_EQ(watchStart("3fa91c"), "");
  setStartWatchForTest({});
  EXPECT_GE(tools.Calls().size(), 2u);
}

TEST(Command, ConsoleLineRules) {
  const std::string max(256, 'a');
  struct Case {
    std::string in, want;
  };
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

TEST(Command, ActionErrors) {
  ScopedEnv dry("PANEL_DRYRUN", "1");
  EXPECT_EQ(commandAction(R"({"id":"BAD","cmd":"list"})").error().text, "ungültiger Befehl");
  EXPECT_EQ(commandAction(R"({"id":"3fa91c","cmd":" / "})").error().text, "ungültiger Befehl");
  EXPECT_TRUE(commandAction(R"({"id":"3fa91c","cmd":"/say hi"})"));

  ScopedEnv real("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("systemctl", "echo ActiveState=inactive");
  EXPECT_EQ(commandAction(R"({"id":"3fa91c","cmd":"list"})").error().text, "Server läuft nicht");
}

TEST(Log, LinesCountAndLastLines) {
  for (int64_t n : {0, -5, 5000, 1001}) EXPECT_EQ(logLines(n), 300) << n;
  for (int64_t n : {1, 40, 1000}) EXPECT_EQ(logLines(n), n);
  EXPECT_EQ(lastLogLines("a\r\nb\nc\n", 2), "b\nc") << "a final line feed ends the last line";
  EXPECT_EQ(lastLogLines("a\n\nb\n", 2), "\nb") << "empty lines inside count";
  EXPECT_EQ(lastLogLines("a\r\nb\nc", 2), "b\nc");
  EXPECT_EQ(lastLogLines("a\r\nb\r\nc", 5), "a\nb\nc");
  EXPECT_EQ(lastLogLines("", 5), "");
}

TEST(Log, TailOfLargeFileAndJournalFallback) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("journalctl", "echo journal line");
  const std::string logs = t.path() + "/servers/3fa91c/logs";
  fs::create_directories(logs);
  {
    // 10 MB: a first line far longer than 1 MiB, then numbered lines. Read
    // from the start, the long line would end the reading with nothing.
    std::ofstream f(logs + "/latest.log");
    f << std::string(9'000'000, 'x') << "\n";
    for (int i = 0; i < 100000; ++i) f << "line " << i << "\r\n";
  }
  EXPECT_EQ(tailLog("3fa91c", 3), "line 99997\nline 99998\nline 99999");
  auto r = logAction(R"({"id":"3fa91c","lines":5000})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->Log.begin(), r->Log.end(), '\n'), 299);
  EXPECT_TRUE(tools.Calls().empty());

  // The game's user owns the folder: a link to a file elsewhere is not
  // followed, the journal answers instead.
  fs::remove(logs + "/latest.log");
  std::ofstream(t.path() + "/secret") << "root-only\n";
  fs::create_symlink(t.path() + "/secret", logs + "/latest.log");
  EXPECT_EQ(tailLog("3fa91c", 7), "journal line");
  EXPECT_EQ(tools.Calls(),
            (std::vector<std::string>{"journalctl -u redazedivu-gs-3fa91c.service -n 7 --no-pager -o cat"}));

  EXPECT_EQ(logAction(R"({"id":"3FA91C","lines":5})").error().text, "ungültige Server-ID");
}

TEST(Players, NewestMatchingLineWins) {
  struct Case {
    const char* log;
    Players want;
  };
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
  EXPECT_EQ(json::Marshal(Players{}), R"({"online":0,"max":0,"names":[]})");
}

TEST(Players, StoppedServerIsNotAnError) {
  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("systemctl", "echo ActiveState=inactive");
  auto r = playersAction(R"({"id":"3fa91c"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Players{});
  EXPECT_EQ(playersAction(R"({"id":"x"})").error().text, "ungültige Server-ID");
}

TEST(Delete, ArchivesDirectoryAndRemovesEverything) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("systemctl", "");
  tools.Add("userdel", "");
  tools.Add("ufw", "echo 'Status: active'");
  fs::create_directories(t.path() + "/servers/3fa91c/world");
  std::ofstream(t.path() + "/servers/3fa91c/world/level.dat") << "w";

  auto r = deleteAction(R"({"id":"3fa91c","port":25570})");
  ASSERT_TRUE(r) << r.error().text;
  const std::string prefix = t.path() + "/.deleted/3fa91c-";
  ASSERT_TRUE(r->Archive.starts_with(prefix)) << r->Archive;
  EXPECT_EQ(r->Archive.size(), prefix.size() + 15);  // YYYYMMDD-HHMMSS
  EXPECT_EQ(readAll(r->Archive + "/world/level.dat"), "w");
  EXPECT_FALSE(fs::exists(t.path() + "/servers/3fa91c"));
  struct stat st{};
  ASSERT_EQ(::stat((t.path() + "/.deleted").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{
                               "systemctl disable --now redazedivu-gs-3fa91c.service redazedivu-gs-3fa91c.socket",
                               "systemctl daemon-reload",
                               "userdel gs_3fa91c",
                               "ufw status",
                               "ufw delete allow 25570/tcp",
                               "ufw delete allow 25570/udp",
                           }));
}

TEST(Delete, MissingDirectoryAndNoPort) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  ScopedEnv dry("PANEL_DRYRUN", "0");
  FakeTools tools;
  tools.Add("systemctl", "");
  tools.Add("userdel", "");
  tools.Add("ufw", "echo 'Status: active'");
  auto r = deleteAction(R"({"id":"3fa91c","port":0})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->Archive.starts_with(t.path() + "/.deleted/3fa91c-"));
  EXPECT_FALSE(fs::exists(r->Archive));
  for (const auto& c : tools.Calls()) EXPECT_FALSE(c.starts_with("ufw")) << c;
  EXPECT_EQ(deleteAction(R"({"id":"../etc"})").error().text, "ungültige Server-ID");
}

}  // namespace
}  // namespace panel::game::agent

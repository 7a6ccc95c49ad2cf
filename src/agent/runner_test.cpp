/*
 * Tests Run, Query and lastLines against fake programs from FakeProgs and against the real
 * printenv and sh. They check that arguments reach the child verbatim, that extra environment
 * entries override the agent's own, the exact failure texts, that a timeout kills grandchildren
 * too, and that Query keeps its output when it fails. Each timeout test shrinks the limit with
 * SetRunTimeoutForTest and sets it back to 0 right after the call, so later tests get kRunTimeout
 * again.
 */
#include "agent/runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fakeprog.h"
#include "support/testutil.h"

namespace panel::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeProgs;

// Writer that keeps everything written; a mutex guards the text, as the Writer contract asks
// implementations to do.
struct collectWriter : Writer {
  std::mutex mu;
  std::string text;
  void Write(std::string_view b) override {
    std::lock_guard l(mu);
    text.append(b);
  }
};

using panel::testing::TempDir;

std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Run, PassesArgvUnchangedAndCombinesOutput) {
  FakeProgs fake;
  fake.Add("tool", {.out = "  first\n", .err = "second\n\n"});
  collectWriter w;
  // The arguments contain a space, a command substitution, a glob and an empty string; all must
  // reach the child unchanged, so nothing interprets them.
  auto r = agent::Run(&w, {}, "tool", {"a b", "$(id)", "*", ""});
  ASSERT_TRUE(r) << r.error().text;
  // The leading spaces of "  first" and the trailing blank lines are trimmed from the result,
  // while the live copy in w keeps them.
  EXPECT_EQ(*r, "first\nsecond");
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"tool", "a b", "$(id)", "*", ""}));
  // The display line is "$ tool" plus the args joined by spaces, so the empty last argument leaves
  // "* " before the newline.
  EXPECT_EQ(w.text, "$ tool a b $(id) * \n  first\nsecond\n\n");
}

TEST(Run, ExtraEnvironmentComesLastAndWins) {
  ::setenv("PANEL_RUNNER_T", "agent", 1);
  // Two entries for the same name: the later one wins, and both override the value set in the
  // agent's own environment just before.
  auto r = agent::Run(nullptr, {"PANEL_RUNNER_T=one", "PANEL_RUNNER_T=two"}, "printenv", {"PANEL_RUNNER_T"});
  ::unsetenv("PANEL_RUNNER_T");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "two");
}

TEST(Run, FailureTexts) {
  FakeProgs fake;
  fake.Add("silent", {.status = 1});
  // Seven lines in all, and the error shows only the last six, so l1 is dropped.
  fake.Add("chatty", {.out = "l1\nl2\nl3\nl4\n", .err = "l5\nl6\nl7\n", .status = 3});
  fake.Add("three", {.out = "a\nb\nc", .status = 1});
  struct Case {
    std::string prog, want;
  } cases[] = {
      {"silent", "silent: exit status 1"},
      {"chatty", "chatty: l2 | l3 | l4 | l5 | l6 | l7"},
      {"three", "three: a | b | c"},
      {"no-such-tool-here", "no-such-tool-here: exec: \"no-such-tool-here\": executable file not found in $PATH"},
  };
  // silent has no output, so its text is the process error; the missing tool's text is the exec
  // error.
  for (const auto& c : cases) {
    auto r = agent::Run(nullptr, {}, c.prog, {});
    ASSERT_FALSE(r) << c.prog;
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(Run, TimeoutKillsTheWholeProcessGroup) {
  TempDir tmp;
  // The limit is shrunk so the 60-second sleep is cut short; the shell has printed "started" and
  // written the grandchild's pid by then.
  SetRunTimeoutForTest(std::chrono::milliseconds(300));
  // The shell starts a grandchild that would outlive a kill of the shell alone.
  auto r = agent::Run(nullptr, {}, "sh", {"-c", "sleep 60 & echo $! > " + tmp / "pid" + "; echo started; wait"});
  SetRunTimeoutForTest(std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  // There was output, so the error text carries it rather than the signal.
  EXPECT_EQ(r.error().text, "sh: started");
  pid_t grandchild = std::stoi(readAll(tmp / "pid"));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = readAll("/proc/" + std::to_string(grandchild) + "/stat");
    // Gone means /proc has no entry (an empty read) or the process is a zombie (state Z after the
    // command name). The check is polled up to 500 times, 10 ms apart.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(Run, KilledWithoutOutputReportsTheSignal) {
  FakeProgs fake;
  fake.Add("hang", {.sleep_ms = 60000});
  SetRunTimeoutForTest(std::chrono::milliseconds(200));
  auto r = agent::Run(nullptr, {}, "hang", {});
  SetRunTimeoutForTest(std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  // With no output at all, the process error, here the signal, becomes the text.
  EXPECT_EQ(r.error().text, "hang: signal: killed");
}

TEST(Query, KeepsOutputOnFailure) {
  FakeProgs fake;
  fake.Add("systemctl", {.out = "ActiveState=failed\n", .status = 3});
  std::string out;
  auto st = Query(std::chrono::seconds(5), "systemctl", {"show", "x"}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "exit status 3");
  EXPECT_EQ(out, "ActiveState=failed");

  st = Query(std::chrono::seconds(5), "not-installed-tool", {}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "exec: \"not-installed-tool\": executable file not found in $PATH");
  // out held the previous call's text and is overwritten with the empty output.
  EXPECT_EQ(out, "");
  // Only the systemctl call reached a fake; the missing tool never started.
  EXPECT_EQ(fake.Calls().size(), 1u);
}

TEST(LastLines, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"", 6, ""},
      {"a", 6, "a"},
      {"a\nb\nc", 6, "a | b | c"},
      {"1\n2\n3\n4\n5\n6\n7", 6, "2 | 3 | 4 | 5 | 6 | 7"},
      {"a\n\nb", 2, " | b"},
  };
  // The case {"a\n\nb", 2} gives the pieces a, "" and b, so the last two are "" and b, which are
  // joined as " | b".
  for (const auto& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace panel::agent

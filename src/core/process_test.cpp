/*
 * Runs real programs through RunProcess to pin exit codes, error texts, environment merging,
 * descriptor inheritance, the output cap and the time limit.
 */
#include "core/process.h"

#include <gtest/gtest.h>

namespace panel {
namespace {

using Output = ProcessOptions::Output;

TEST(RunProcess, EndingsAndTheirTexts) {
  struct Case {
    std::vector<std::string> argv;
    int code;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "exit 0"}, 0, ""},
      {{"sh", "-c", "exit 3"}, 3, "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, 137, "signal: killed"},
      {{"no-such-tool-here"}, 127, "exec: \"no-such-tool-here\": executable file not found in $PATH"},
      {{"/no/such/tool"}, 127, "exec: \"/no/such/tool\": No such file or directory"},
      {{}, 127, "kein Programm angegeben"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.output = Output::Discard;
    auto r = RunProcess(c.argv, o);
    EXPECT_EQ(r.ExitCode(), c.code) << c.error;
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(RunProcess, CaptureEnvironmentAndCap) {
  ::setenv("PANEL_PROCESS_T", "ours", 1);
  ProcessOptions o;
  // The variable is "ours" in our environment and set twice in extra; the last entry, "two", must
  // win.
  o.env = {"PANEL_PROCESS_T=one", "PANEL_PROCESS_T=two"};
  std::string live;
  o.on_output = [&](std::string_view piece) { live.append(piece); };
  auto r = RunProcess({"sh", "-c", "printf \"$PANEL_PROCESS_T\"; printf ' err' >&2; ls /proc/self/fd"}, o);
  ::unsetenv("PANEL_PROCESS_T");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, live);
  // printf writes no newline, so "two" and " err" join into the first 7 bytes, ahead of ls's list.
  EXPECT_TRUE(r.output.starts_with("two err")) << r.output;
  // ls's own directory descriptor aside, only 0-2 reach the program.
  EXPECT_EQ(r.output.substr(7), "0\n1\n2\n3\n") << r.output;

  o = {};
  o.keep_max = 5;
  r = RunProcess({"sh", "-c", "printf 0123456789"}, o);
  EXPECT_EQ(r.output, "01234");
}

TEST(RunProcess, LimitKillsTheGroupWithOrWithoutAPipe) {
  for (Output out : {Output::Capture, Output::Discard}) {
    ProcessOptions o;
    o.output = out;
    o.limit = std::chrono::milliseconds(200);
    o.own_group = true;
    auto start = std::chrono::steady_clock::now();
    // With own_group set, a 200 ms limit kills sleep. The 5 s bound leaves room for the 2 s drain
    // after the kill.
    auto r = RunProcess({"sleep", "30"}, o);
    EXPECT_EQ(r.error, "signal: killed");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace panel

/*
 * Checks the stat, status, command-line and passwd parsers on hand-made texts. It then runs Top on
 * a proc tree built by ProcTree, whose on_sleep hook rewrites every stat file so that the second
 * reading sees the after ticks. The expected shares assume 100 ticks a second. The last part calls
 * Top from four threads at once.
 */
#include "stats/top.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/proc_tree.h"

namespace panel::stats {
namespace {

using testing::ProcTree;

// comm goes inside the parentheses, and utime and stime land on fields 11 and 12 after the closing
// one.
std::string stat(int pid, const std::string& comm, uint64_t utime, uint64_t stime) {
  return fmt::format("{} ({}) S 1 1 1 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 1 0 100 1000 10 1844674407\n", pid,
                     comm, utime, stime);
}
std::string status(const std::string& name, const std::string& uid, const std::string& rss) {
  std::string s = "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + uid + "\t" + uid + "\t0\t0\n";
  // An empty rss leaves out the VmRSS line, as for a kernel thread.
  if (!rss.empty()) s += "VmRSS:\t  " + rss + " kB\n";
  return s;
}

TEST(Top, ParsesStatAfterTheLastParenthesis) {
  EXPECT_EQ(parseStatTicks(stat(7, "a) b (c", 12, 30)), 42u);
  EXPECT_EQ(parseStatTicks(stat(7, ") ) )", 1, 2)), 3u);
  EXPECT_EQ(parseStatTicks("7 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(parseStatTicks("no parenthesis 1 2 3 4 5 6 7 8 9 10 11 12 13 14"), std::nullopt);
  // Fifteen fields are enough, but utime -5 is not an unsigned number.
  EXPECT_EQ(parseStatTicks("7 (x) S 1 1 1 0 -1 0 0 0 0 0 -5 2 0 0"), std::nullopt);

  auto st = parseStatus(status("java", "1005", "2048"));
  EXPECT_EQ(st.Name, "java");
  EXPECT_EQ(st.Uid, "1005");
  EXPECT_EQ(st.RSS, 2048u * 1024);
  EXPECT_EQ(parseStatus("Name:\tkthreadd\nUid:\t0\t0\t0\t0\n").RSS, 0u);

  // The 28 bytes include the trailing NUL, which becomes a blank and is trimmed.
  EXPECT_EQ(cleanCmdline(std::string("java\0-Xmx1G\0-jar\0server.jar\0", 28)), "java -Xmx1G -jar server.jar");
  EXPECT_EQ(cleanCmdline(std::string(500, 'a')), std::string(300, 'a') + "…");
  // a character is never split: 299 ASCII bytes then "ä" (two bytes)
  EXPECT_EQ(cleanCmdline(std::string(299, 'a') + "äöü"), std::string(299, 'a') + "…");

  const char* passwd = "root:x:0:0:root:/root:/bin/bash\nbroken\ngs_3fa91c:x:1001:1001::/srv:/usr/sbin/nologin\n";
  EXPECT_EQ(passwdName(passwd, "1001"), "gs_3fa91c");
  EXPECT_EQ(passwdName(passwd, "1005"), "1005");
}

TEST(Top, OneSecondOfTicksLargestFirst) {
  ProcTree t;
  t.Etc("passwd", "root:x:0:0:root:/root:/bin/bash\nerika:x:1000:1000::/home/erika:/bin/bash\n");
  struct proc {
    int pid;
    std::string comm;
    uint64_t before, after;  // ticks
    std::string uid, rss, cmd;
    bool bornLate;
  } procs[] = {
      {11, "my) (proc", 100, 150, "1000", "1000", "", false},            // 50 % for one processor
      {12, "small", 5, 5, "0", "100", "small --idle", false},             // 0 %, less memory
      {13, "big", 7, 7, "1005", "900", std::string(500, 'x'), false},     // 0 %, unknown uid
      {14, "kthreadd", 0, 900, "0", "", "", false},                       // kernel thread: no VmRSS
      {15, "fresh", 0, 400, "1000", "10", "fresh", true},                 // born during the second
      {16, "reused", 900, 3, "1000", "20", "", false},                    // pid reused: ticks went back
      {17, "multi", 10, 260, "0", "5", "", false},                        // several processors
  };
  for (const auto& p : procs) {
    // A process born late has no stat file for the first reading.
    if (!p.bornLate) t.Proc(std::to_string(p.pid) + "/stat", stat(p.pid, p.comm, p.before, 0));
    t.Proc(std::to_string(p.pid) + "/status", status(p.comm, p.uid, p.rss));
    t.Proc(std::to_string(p.pid) + "/cmdline", p.cmd);
  }
  t.Proc("self/stat", stat(99, "self", 0, 0));
  t.Proc("loadavg", "1 1 1\n");
  t.on_sleep = [&] {
    // The after ticks are split between utime and stime, so only their sum counts; for example,
    // 260 becomes 130 + 130.
    for (const auto& p : procs) t.Proc(std::to_string(p.pid) + "/stat", stat(p.pid, p.comm, p.after / 2, p.after - p.after / 2));
  };
  Source src = t.Src();
  auto all = Top(src, 100000);
  // Seven processes, minus the kernel thread without VmRSS.
  ASSERT_EQ(all.size(), 6u);
  const long hz = ::sysconf(_SC_CLK_TCK);
  ASSERT_EQ(hz, 100) << "the expected shares assume 100 ticks a second";
  // Process 17 gains 250 ticks (250 percent) and 11 gains 50. The rest are 0 and fall back to
  // memory order: 900, 100, 20 and 10 kB. Unknown uid 1005 is shown as the id itself.
  struct {
    int pid;
    double cpu;
    const char* user;
    uint64_t rss;
  } want[] = {{17, 250, "root", 5 * 1024},  {11, 50, "erika", 1000 * 1024}, {13, 0, "1005", 900 * 1024},
              {12, 0, "root", 100 * 1024}, {16, 0, "erika", 20 * 1024},     {15, 0, "erika", 10 * 1024}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].PID, want[i].pid) << i;
    EXPECT_EQ(all[i].CPU, want[i].cpu) << i;
    EXPECT_EQ(all[i].User, want[i].user) << i;
    EXPECT_EQ(all[i].RSS, want[i].rss) << i;
  }
  EXPECT_EQ(all[1].Name, "my) (proc");
  EXPECT_EQ(all[2].Cmd, std::string(300, 'x') + "…");
  // The empty command line is left out of the JSON by kOmitEmpty.
  EXPECT_EQ(json::Marshal(all[4]), R"({"pid":16,"name":"reused","user":"erika","cpu":0,"rss":20480})");
  EXPECT_EQ(Top(src, 2).size(), 2u);

  // simultaneous calls share the user-name cache safely
  src.sleep = [](std::chrono::milliseconds) {};
  // With sleep a no-op, the four threads run without waiting and meet in the user-name cache.
  std::vector<std::thread> ths;
  for (int i = 0; i < 4; ++i) ths.emplace_back([&] { EXPECT_EQ(Top(src, 12).size(), 6u); });
  for (auto& th : ths) th.join();
}

}  // namespace
}  // namespace panel::stats

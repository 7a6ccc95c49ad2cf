#include "stats/sampler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "support/proc_tree.h"

namespace panel::stats {
namespace {

using testing::ProcTree;

std::string cpuLine(uint64_t busy, uint64_t idle) {
  return fmt::format("cpu  {} 0 0 {} 0 0 0 0 0 0\ncpu0 1 1 1 1\n", busy, idle);
}
std::string netDev(uint64_t rx, uint64_t tx) {
  return fmt::format(
      "Inter-|\n face |\n    lo: 999999 1 0 0 0 0 0 0 999999 1 0 0 0 0 0 0\n  eth0: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n",
      rx, tx);
}
std::string disks(uint64_t rd, uint64_t wr) {
  return fmt::format("   8 0 sda 1 0 {} 0 1 0 {} 0 0 0 0\n   8 1 sda1 1 0 777 0 1 0 777 0 0 0 0\n", rd, wr);
}

struct procMachine : ProcTree {
  procMachine() {
    Proc("stat", cpuLine(0, 0));
    Proc("net/dev", netDev(0, 0));
    Proc("diskstats", disks(0, 0));
    Proc("meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\nSwapTotal: 100 kB\nSwapFree: 100 kB\n");
    Proc("loadavg", "0.25 0.20 0.10 1/100 42\n");
    Proc("cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n");
    fs_total = 10000;
    fs_used = 2500;
    file = Root() + "/data/stats/server.json";
  }
  std::string file;
};

// Rates between minutes: each step writes the counters, moves the clock and
// takes one sample; resets, stalls and unreadable files give 0, never a
// negative number or a spike.
TEST(Sampler, RatesAcrossResetsAndUnreadableFiles) {
  procMachine m;
  Sampler s(m.Src(), m.file);
  s.Start(false);
  struct {
    const char* name;
    uint64_t busy, idle, rx, tx, rd, wr;
    int secs;
    bool netMissing;
    double cpu, netRx, netTx, ioRd, ioWr;
  } steps[] = {
      {"first minute against the baseline", 300, 700, 6000, 12000, 120, 240, 60, false, 30, 100, 200, 1024, 2048},
      {"one decimal, half away from zero", 300 + 1, 700 + 1999, 6000, 12000, 120, 240, 60, false, 0.1, 0, 0, 0, 0},
      {"interface gone: counters went back", 400, 2699, 600, 12600, 60, 300, 30, false, 100, 0, 20, 0, 1024},
      {"no processor time passed", 400, 2699, 600, 12600, 60, 300, 60, false, 0, 0, 0, 0, 0},
      {"net/dev unreadable", 500, 2699, 0, 0, 60, 300, 60, true, 100, 0, 0, 0, 0},
      {"readable again: no spike", 500, 2799, 1800, 13800, 60, 300, 60, false, 0, 0, 0, 0, 0},
      {"after the gap, rates again", 500, 2899, 2400, 14400, 60, 300, 60, false, 0, 10, 10, 0, 0},
  };
  for (const auto& c : steps) {
    m.Proc("stat", cpuLine(c.busy, c.idle));
    if (c.netMissing) m.Remove("net/dev");
    else m.Proc("net/dev", netDev(c.rx, c.tx));
    m.Proc("diskstats", disks(c.rd, c.wr));
    m.now = m.now.Add(std::chrono::seconds(c.secs));
    s.Tick();
    const Point p = s.Snapshot().Fine.back();
    EXPECT_EQ(p.T, m.now.UnixSec()) << c.name;
    EXPECT_DOUBLE_EQ(p.CPU, c.cpu) << c.name;
    EXPECT_DOUBLE_EQ(p.NetRx, c.netRx) << c.name;
    EXPECT_DOUBLE_EQ(p.NetTx, c.netTx) << c.name;
    EXPECT_DOUBLE_EQ(p.IORd, c.ioRd) << c.name;
    EXPECT_DOUBLE_EQ(p.IOWr, c.ioWr) << c.name;
  }
  History h = s.Snapshot();
  EXPECT_EQ(h.Fine.size(), std::size(steps));
  const Point& p = h.Fine.back();
  EXPECT_EQ(p.Load, 0.25);
  EXPECT_EQ(p.Mem, 600u * 1024);
  EXPECT_EQ(p.Swap, 0u);
  EXPECT_EQ(p.Disk, 2500u);
  EXPECT_EQ(h.Totals.Mem, 1000u * 1024);
  EXPECT_EQ(h.Totals.Disk, 10000u);
  EXPECT_EQ(h.Totals.CPUs, 2);
}

// The file is written after every fifth sample, read back at start, and a
// damaged or foreign file starts an empty history.
TEST(Sampler, SavesEveryFifthSampleAndLoadsBack) {
  procMachine m;
  {
    Sampler s(m.Src(), m.file);
    s.Start(false);
    auto before = s.Range("1h");
    EXPECT_EQ(before.Totals.CPUs, 2);  // read now, before any sample
    EXPECT_EQ(before.Totals.Mem, 1000u * 1024);
    EXPECT_EQ(before.Totals.Disk, 0u);
    for (int i = 0; i < 4; ++i) {
      m.now = m.now.Add(kSampleEvery);
      s.Tick();
    }
    EXPECT_FALSE(std::filesystem::exists(m.file));
    m.now = m.now.Add(kSampleEvery);
    s.Tick();
    ASSERT_TRUE(std::filesystem::exists(m.file));
    auto perms = std::filesystem::status(m.file).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    EXPECT_FALSE(std::filesystem::exists(m.file + ".tmp"));
  }
  Sampler again(m.Src(), m.file);
  again.Save();       // not started: the file stays as it is
  again.Start(true);  // a fine series exists: no made-up figures
  auto v = again.Range("1h");
  ASSERT_EQ(v.Points.size(), 5u);
  EXPECT_EQ(v.Totals.Disk, 10000u);
  EXPECT_EQ(v.Points.back().T, m.now.UnixSec());

  struct {
    const char* name;
    std::string text;
    size_t fine;
  } files[] = {
      {"cut short", ReadFileLimit(m.file, 1 << 20).value().substr(0, 200), 0},
      {"not JSON", "\x01\x02garbage", 0},
      {"wrong types", R"({"fine":"x","coarse":[]})", 0},
      {"from the future", fmt::format(R"({{"fine":[{{"t":{}}},{{"t":{}}}]}})", m.now.UnixSec() - 60,
                                      m.now.UnixSec() + 86400),
       1},
  };
  for (const auto& f : files) {
    ASSERT_TRUE(ReplaceFile(m.file, f.text, 0640));
    Sampler s(m.Src(), m.file);
    s.Start(false);
    EXPECT_EQ(s.Snapshot().Fine.size(), f.fine) << f.name;
  }
}

TEST(Sampler, MadeUpFigures) {
  procMachine m;
  m.now = Time::UnixUTC(1'700'000'037);
  Sampler s(m.Src(), m.file);
  s.Start(true);
  History h = s.Snapshot();
  const int64_t end = 1'699'999'980;  // the whole minute
  ASSERT_EQ(h.Coarse.size(), 2880u);
  ASSERT_EQ(h.Fine.size(), 1441u);
  EXPECT_EQ(h.Coarse.front().T, end - 2592000);
  EXPECT_EQ(h.Fine.front().T, end - 86400);
  EXPECT_EQ(h.Fine.back().T, end);
  EXPECT_EQ(h.Totals.Disk, kFakeDisk);
  EXPECT_EQ(h.Totals.Mem, 1000u * 1024);
  EXPECT_EQ(h.Fine.back().Disk, 33285996544u + 2678400u * 900);
  for (const auto& p : h.Fine) {
    ASSERT_EQ(p.Swap, 125829120u);
    ASSERT_GE(p.CPU, 8);
    ASSERT_LE(p.CPU, 50);
    ASSERT_GE(p.NetTx, 120000);
    ASSERT_LE(p.Mem, 600u * 1024);
  }
  // the same seed gives the same figures
  auto again = FakeHistory(end, 1000 * 1024, 0, 2);
  EXPECT_EQ(json::Marshal(again.Fine), json::Marshal(h.Fine));
  // the next real sample trims the fine series to its limit
  m.now = m.now.Add(kSampleEvery);
  s.Tick();
  EXPECT_EQ(s.Snapshot().Fine.size(), kFineMax);
}

// A process killed with SIGKILL at random moments while it writes a full
// history leaves a complete file behind: the previous one or the new one.
// While it writes, every read of the file finds a complete history too.
TEST(Sampler, KillWhileWritingLeavesACompleteFile) {
  procMachine m;
  Sampler seed(m.Src(), m.file);
  seed.Start(true);
  seed.Save();
  ASSERT_GT(ReadFileLimit(m.file, kMaxHistoryFile).value().size(), 500000u);
  auto complete = [&](const std::string& when) {
    auto text = ReadFileLimit(m.file, kMaxHistoryFile);
    ASSERT_TRUE(text) << when;
    History h;
    ASSERT_TRUE(json::Unmarshal(*text, h)) << when << ": " << text->size() << " bytes";
    ASSERT_GE(h.Fine.size(), 1440u) << when;
    ASSERT_GE(h.Coarse.size(), 2880u) << when;
  };
  for (int round = 0; round < 8; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // the child writes histories of changing length until it is killed
      // (each round's clock starts past the previous round's points)
      m.now = m.now.Add(std::chrono::hours(24 * 30 * (round + 1)));
      Sampler s(m.Src(), m.file);
      s.Start(false);
      for (;;) {
        m.now = m.now.Add(kSampleEvery);
        s.Tick();
        s.Save();
      }
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30000 + round * 7919 % 50000);
    while (std::chrono::steady_clock::now() < until) {
      complete("while writing, round " + std::to_string(round));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    complete("after the kill, round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace panel::stats

/*
 * Checks the pure parsers on hand-made /proc text with no file access. It tests the whole-disk
 * name rule case by case, then each counter parser against hand-computed sums, including the lines
 * each parser must skip.
 */
#include "stats/procfs.h"

#include <gtest/gtest.h>

namespace panel::stats {
namespace {

TEST(ProcFS, WholeDisksOnly) {
  struct {
    const char* dev;
    bool whole;
  } cases[] = {
      {"sda", true},      {"sdab", true},     {"vdb", true},       {"xvda", true},      {"hdc", true},
      {"nvme0n1", true},  {"nvme12n3", true}, {"mmcblk0", true},   {"sda1", false},     {"vda2", false},
      {"xvda1", false},   {"nvme0n1p1", false}, {"mmcblk0p1", false}, {"mmcblk0boot0", false},
      {"nvme0", false},   {"nvmen1", false},  {"sd", false},       {"loop0", false},    {"dm-0", false},
      {"md0", false},     {"sr0", false},     {"SDA", false},      {"", false},
  };
  // EXPECT with the device name attached reports every wrong case, not just the first.
  for (const auto& c : cases) EXPECT_EQ(isWholeDisk(c.dev), c.whole) << c.dev;
}

TEST(ProcFS, CountersFromCapturedFiles) {
  // /proc/stat: idle and iowait are the 4th and 5th numbers; junk counts as 0
  auto t = parseCPUTimes("cpu  42739 1888 27466 15610 332 0 294 0 0 0\ncpu0 1 1 1 1 1 1 1\n");
  EXPECT_EQ(t.idle, 15610u + 332u);
  // Only the summary line counts; the cpu0 line adds nothing to either figure.
  EXPECT_EQ(t.total, 42739u + 1888 + 27466 + 15610 + 332 + 294);
  // x and -5 parse as 0, so 10 + 0 + 10 + 0 + 5 = 25.
  EXPECT_EQ(parseCPUTimes("cpu 10 x 10 -5 5\n").total, 25u);
  EXPECT_EQ(parseCPUTimes("").total, 0u);

  // net/dev: the two heading lines, "lo" and short lines do not count
  const char* netdev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       "
      "0          0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "docker0:500 1 0 0 0 0 0 0 700 1 0 0 0 0 0 0\n"
      "  wg0: 1 2 3\n";
  auto n = parseNetDev(netdev);
  // eth0's 1000 plus docker0's 500; lo is skipped by name and wg0 for having too few fields.
  EXPECT_EQ(n.rx, 1500u);
  EXPECT_EQ(n.tx, 2700u);

  const char* disks =
      "   7       0 loop0 5 0 999 0 0 0 999 0 0 0 0\n"
      "   8       0 sda 100 0 4000 10 50 0 8000 20 0 30 30\n"
      "   8       1 sda1 90 0 3900 10 40 0 7900 20 0 30 30\n"
      " 259       0 nvme0n1 1 0 100 0 1 0 200 0 0 0 0\n"
      " 259       1 nvme0n1p1 1 0 100 0 1 0 200 0 0 0 0\n"
      " 179       0 mmcblk0 1 0 10 0 1 0 20\n"  // 10 fields: enough
      " 179       0 mmcblk1 1 0 10 0 1 0\n";    // too short
  auto d = parseDiskstats(disks);
  // sda 4000 plus nvme0n1 100 plus mmcblk0 10. loop0 and the partitions fail the name rule, and
  // mmcblk1 has only 9 fields.
  EXPECT_EQ(d.rd, 4110u);
  EXPECT_EQ(d.wr, 8220u);

  // Broken has one field and is skipped. HugePages_Total has no unit but is still multiplied by
  // 1024.
  auto m = parseMemInfo("MemTotal:       24683500 kB\nMemAvailable: 1 kB\nBroken\nHugePages_Total: 0\nX: y kB\n");
  EXPECT_EQ(memValue(m, "MemTotal"), 24683500ull * 1024);
  EXPECT_EQ(memValue(m, "MemAvailable"), 1024u);
  // An unparsable value is stored as 0, indistinguishable from an absent name.
  EXPECT_EQ(memValue(m, "X"), 0u);
  EXPECT_EQ(memValue(m, "SwapFree"), 0u);

  EXPECT_EQ(countCPUs("processor\t: 0\nx\nprocessor\t: 1\n"), 2);
  EXPECT_EQ(countCPUs("model name: arm\n"), 1);
  EXPECT_EQ(countCPUs(""), 1);
  EXPECT_EQ(parseLoad1("0.52 0.40 0.33 1/234 5678\n"), 0.52);
  // nan parses as a double but fails the v >= 0 test.
  EXPECT_EQ(parseLoad1("nan 1 1"), 0);
  EXPECT_EQ(parseLoad1(""), 0);
}

}  // namespace
}  // namespace panel::stats

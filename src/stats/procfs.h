#pragma once
// Readers of the kernel's world-readable figures under /proc and of the root
// file system. The parsers are pure functions from a file's text to numbers;
// `Source` says where the files are and how to wait, so that tests run them
// on a fixture tree with a fake clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/timeutil.h"

namespace panel::stats {

// A /proc file is small; anything longer is cut here.
inline constexpr size_t kMaxProcFile = 1 << 20;

// Size and use of a file system in bytes.
struct FSFigures {
  uint64_t total = 0, used = 0;
};

struct Source {
  std::string proc = "/proc";  // root of the proc tree
  std::string etc = "/etc";    // os-release, passwd
  Clock clock = SystemClock();
  std::function<void(std::chrono::milliseconds)> sleep;   // real sleep when empty
  std::function<std::optional<FSFigures>()> rootFS;       // statfs("/") when empty
  std::function<int()> cpus;                              // processors this process may use

  // The text of proc/<rel> (at most kMaxProcFile bytes); nullopt when unreadable.
  std::optional<std::string> Read(std::string_view rel) const;
  std::optional<FSFigures> RootFS() const;
  void Sleep(std::chrono::milliseconds d) const;
  int UsableCPUs() const;
};

// Idle (idle + iowait) and total ticks of the summary line of /proc/stat.
// Unparsable numbers count as 0.
struct CPUTimes {
  uint64_t idle = 0, total = 0;
};
CPUTimes parseCPUTimes(std::string_view procStat);

// Bytes received and sent over every interface but "lo".
struct NetCounters {
  uint64_t rx = 0, tx = 0;
};
NetCounters parseNetDev(std::string_view netDev);

// Sectors read and written by whole disks (partitions are not counted twice).
struct DiskCounters {
  uint64_t rd = 0, wr = 0;
};
DiskCounters parseDiskstats(std::string_view diskstats);
bool isWholeDisk(std::string_view device);

// /proc/meminfo as name → bytes (the file gives kB).
std::map<std::string, uint64_t, std::less<>> parseMemInfo(std::string_view meminfo);
uint64_t memValue(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view key);  // 0 when absent

// Processors listed in /proc/cpuinfo; never below 1.
int countCPUs(std::string_view cpuinfo);

// The one-minute load average, the first field of /proc/loadavg; 0 when unreadable.
double parseLoad1(std::string_view loadavg);

// Unsigned decimal; nullopt for anything else (sign, blank, overflow).
std::optional<uint64_t> parseUint(std::string_view s);

}  // namespace panel::stats

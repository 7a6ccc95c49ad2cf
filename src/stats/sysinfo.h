#pragma once
// The live figures the web panel reads itself, without the agent: host,
// system, uptime, processor use over a quarter second, load, memory, swap and
// the root file system.
#include <chrono>
#include <cstdint>
#include <string>

#include "stats/procfs.h"

namespace panel::stats {

inline constexpr std::chrono::milliseconds kCPUWindow{250};

struct SysInfo {
  std::string Hostname, OS, Kernel;
  int64_t UptimeSec = 0;
  int CPUs = 0;
  double CPUPct = 0;
  std::string Load;
  uint64_t MemTotal = 0, MemUsed = 0, SwapTotal = 0, SwapUsed = 0, DiskTotal = 0, DiskUsed = 0;
  template <class V>
  void json(V& v) {
    v("hostname", Hostname);
    v("os", OS);
    v("kernel", Kernel);
    v("uptime_sec", UptimeSec);
    v("cpus", CPUs);
    v("cpu_pct", CPUPct);
    v("load", Load);
    v("mem_total", MemTotal);
    v("mem_used", MemUsed);
    v("swap_total", SwapTotal);
    v("swap_used", SwapUsed);
    v("disk_total", DiskTotal);
    v("disk_used", DiskUsed);
  }
};

// Every source that cannot be read leaves its fields at 0 or empty. Takes
// kCPUWindow (through src.Sleep) for the processor figure.
SysInfo readSysInfo(const Source& src);

// Processor use in percent between two readings of /proc/stat kCPUWindow apart.
double cpuPercent(const Source& src);

// The PRETTY_NAME of an os-release text (its last such line), quotes removed.
std::string prettyName(std::string_view osRelease);

}  // namespace panel::stats

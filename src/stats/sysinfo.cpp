/*
 * Gathers one snapshot of host figures from a Source. Text files under its proc root come through
 * src.Read, os-release comes from under src.etc, and the processor count and root file system come
 * from Source's own methods. Any source that is missing or cannot be parsed leaves its fields at
 * their defaults. The processor share is read last, and it is the only step that waits
 * (kCPUWindow, through src.Sleep).
 */
#include "stats/sysinfo.h"

#include <charconv>
#include <cmath>

#include "core/fsutil.h"
#include "core/goutil.h"

namespace panel::stats {

double cpuPercent(const Source& src) {
  auto a = parseCPUTimes(src.Read("stat").value_or(""));
  src.Sleep(kCPUWindow);
  auto b = parseCPUTimes(src.Read("stat").value_or(""));
  // If the total did not grow, as when both reads fail and parse to zero, the result is 0 rather
  // than a division by zero. Example: totals 1000 then 1100 with idle 800 then 860 give (1 -
  // 60/100) * 100 = 40 percent.
  if (b.total <= a.total) return 0;
  double dIdle = b.idle >= a.idle ? static_cast<double>(b.idle - a.idle) : 0;
  return std::clamp((1 - dIdle / static_cast<double>(b.total - a.total)) * 100, 0.0, 100.0);
}

std::string prettyName(std::string_view osRelease) {
  std::string out;
  for (const auto& line : go::Split(osRelease, "\n")) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=", so this skips the key. Each later matching line
    // overwrites the earlier value.
    std::string_view v = std::string_view(line).substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    out = v;
  }
  return out;
}

SysInfo readSysInfo(const Source& src) {
  SysInfo s;
  s.Hostname = go::TrimSpace(src.Read("sys/kernel/hostname").value_or(""));
  s.Kernel = go::TrimSpace(src.Read("sys/kernel/osrelease").value_or(""));
  if (auto os = ReadFileLimit(src.etc + "/os-release", kMaxProcFile)) s.OS = prettyName(*os);
  if (auto up = src.Read("uptime")) {
    auto f = go::Fields(*up);
    double v = 0;
    if (!f.empty()) {
      auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
      // The bounds keep the cast within int64 range. A reading such as "12345.67" is truncated to
      // 12345.
      if (ec == std::errc() && v >= 0 && v < 1e15) s.UptimeSec = static_cast<int64_t>(v);
    }
  }
  s.CPUs = src.UsableCPUs();
  if (auto l = src.Read("loadavg")) {
    auto f = go::Fields(*l);
    if (f.size() >= 3) s.Load = f[0] + " " + f[1] + " " + f[2];
  }
  auto mem = parseMemInfo(src.Read("meminfo").value_or(""));
  // Saturates at 0, so an available or free figure above the total gives 0 used instead of
  // wrapping around.
  auto sub = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  s.MemTotal = memValue(mem, "MemTotal");
  s.MemUsed = sub(s.MemTotal, memValue(mem, "MemAvailable"));
  s.SwapTotal = memValue(mem, "SwapTotal");
  s.SwapUsed = sub(s.SwapTotal, memValue(mem, "SwapFree"));
  if (auto fs = src.RootFS()) {
    s.DiskTotal = fs->total;
    s.DiskUsed = fs->used;
  }
  s.CPUPct = cpuPercent(src);
  return s;
}

}  // namespace panel::stats

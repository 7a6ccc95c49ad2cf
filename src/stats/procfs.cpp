/*
 * Turns the text of /proc files into counters and figures, and gives Source its defaults: each
 * Source member calls its injected function when one is set, otherwise the real system call. The
 * parsers are independent pure functions. The sampler reads a file through Source::Read and hands
 * its text to one of them. A field that fails to parse counts as 0 rather than failing the file,
 * so one odd field costs one value, not the whole reading.
 */
#include "stats/procfs.h"

#include <sched.h>
#include <sys/statfs.h>

#include <charconv>
#include <thread>

#include "core/fsutil.h"
#include "core/goutil.h"

namespace panel::stats {

std::optional<std::string> Source::Read(std::string_view rel) const {
  auto text = ReadFileLimit(proc + "/" + std::string(rel), kMaxProcFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<FSFigures> Source::RootFS() const {
  if (rootFS) return rootFS();
  struct statfs st{};
  if (::statfs("/", &st) != 0) return std::nullopt;
  uint64_t bs = static_cast<uint64_t>(st.f_bsize);
  // Used is total blocks minus f_bfree, so blocks reserved for root count as free; both scale by
  // f_bsize. For example, 4096-byte blocks with 1000 total and 250 free give 4096000 and 3072000.
  return FSFigures{bs * st.f_blocks, bs * (st.f_blocks - st.f_bfree)};
}

void Source::Sleep(std::chrono::milliseconds d) const {
  if (sleep) sleep(d);
  else std::this_thread::sleep_for(d);
}

int Source::UsableCPUs() const {
  if (cpus) return cpus();
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask holds only the processors this process may run on, which can be fewer than
  // the machine has. hardware_concurrency may return 0, hence the max with 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::optional<uint64_t> parseUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts neither a sign nor leading blanks, and it reports overflow. The end check
  // rejects trailing text such as 12kB.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

CPUTimes parseCPUTimes(std::string_view procStat) {
  CPUTimes t;
  std::string_view line = procStat.substr(0, procStat.find('\n'));
  auto f = go::Fields(line);
  // Field 0 is the cpu label, so i 4 and 5 are the idle and iowait columns. Every numeric field
  // adds to total. For example, "cpu 10 x 10 -5 5" gives 25 because x and -5 count as 0.
  for (size_t i = 1; i < f.size(); ++i) {
    uint64_t v = parseUint(f[i]).value_or(0);
    t.total += v;
    if (i == 4 || i == 5) t.idle += v;  // idle and iowait
  }
  return t;
}

NetCounters parseNetDev(std::string_view netDev) {
  NetCounters c;
  for (const auto& line : go::Split(netDev, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    // Only loopback is skipped; every other interface, virtual ones included, adds its bytes.
    if (go::TrimSpace(std::string_view(line).substr(0, colon)) == "lo") continue;
    // Splitting at the colon handles names glued to their numbers, such as docker0:500. After it,
    // field 0 is bytes received and field 8 bytes sent.
    auto f = go::Fields(std::string_view(line).substr(colon + 1));
    if (f.size() < 9) continue;
    c.rx += parseUint(f[0]).value_or(0);
    c.tx += parseUint(f[8]).value_or(0);
  }
  return c;
}

namespace {
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool allLower(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < 'a' || c > 'z') return false;
  return true;
}
}  // namespace

// After a known prefix the rest must be all lowercase letters for sd, vd, hd and xvd, and all
// digits for mmcblk. A bare prefix such as sd fails because the empty rest is rejected. Partition
// names such as sda1 or mmcblk0p1 fail the rest check.
bool isWholeDisk(std::string_view d) {
  for (std::string_view p : {"xvd", "sd", "vd", "hd"})
    if (d.starts_with(p)) return allLower(d.substr(p.size()));
  if (d.starts_with("mmcblk")) return allDigits(d.substr(6));
  if (d.starts_with("nvme")) {
    std::string_view rest = d.substr(4);
    // The first n after nvme separates controller and namespace: nvme12n3 gives 12 and 3. For
    // nvme0n1p1 the namespace part is 1p1, not all digits.
    size_t n = rest.find('n');
    return n != std::string_view::npos && allDigits(rest.substr(0, n)) && allDigits(rest.substr(n + 1));
  }
  return false;
}

DiskCounters parseDiskstats(std::string_view diskstats) {
  DiskCounters c;
  for (const auto& line : go::Split(diskstats, "\n")) {
    auto f = go::Fields(line);
    // Field 2 is the device, field 5 sectors read, field 9 sectors written. Counting whole disks
    // only keeps a partition's sectors from being added on top of its disk's.
    if (f.size() < 10 || !isWholeDisk(f[2])) continue;
    c.rd += parseUint(f[5]).value_or(0);
    c.wr += parseUint(f[9]).value_or(0);
  }
  return c;
}

std::map<std::string, uint64_t, std::less<>> parseMemInfo(std::string_view meminfo) {
  std::map<std::string, uint64_t, std::less<>> m;
  for (const auto& line : go::Split(meminfo, "\n")) {
    auto f = go::Fields(line);
    if (f.size() < 2) continue;
    std::string name = f[0];
    // The value is taken as kB whatever unit follows, and a repeated name keeps its last value.
    if (name.ends_with(':')) name.pop_back();
    uint64_t kb = parseUint(f[1]).value_or(0);
    // a value no kernel gives would overflow; it counts as unreadable
    m[name] = kb > UINT64_MAX / 1024 ? 0 : kb * 1024;
  }
  return m;
}

uint64_t memValue(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

int countCPUs(std::string_view cpuinfo) {
  int n = cpuinfo.starts_with("processor") ? 1 : 0;
  // The first processor line is found by the prefix check, every later one by searching for a
  // newline before it. The step of 10 is the length of that newline-plus-word.
  for (size_t pos = 0; (pos = cpuinfo.find("\nprocessor", pos)) != std::string_view::npos; pos += 10) ++n;
  return std::max(n, 1);
}

double parseLoad1(std::string_view loadavg) {
  auto f = go::Fields(loadavg);
  if (f.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  // !(v >= 0) rejects NaN as well as negatives. Values above 1e9 are also treated as unreadable.
  if (ec != std::errc() || p != f[0].data() + f[0].size() || !(v >= 0) || v > 1e9) return 0;
  return v;
}

}  // namespace panel::stats

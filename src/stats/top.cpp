/*
 * Lists the busiest processes from a Source's proc tree. Top takes each process's user-plus-system
 * ticks twice, kTopWindow apart, through procTimes. For every process in the second reading it
 * then parses status and cmdline, names the owner through a process-wide cache of passwd lookups,
 * and turns the tick difference into a share of one processor. The name cache and the clock-tick
 * rate are the only state kept between calls.
 */
#include "stats/top.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/fsutil.h"
#include "core/goutil.h"

namespace panel::stats {

namespace {

constexpr size_t kMaxCmdRead = 64 << 10;  // more than ever shown, bounded for huge argument lists
constexpr size_t kMaxPasswd = 16 << 20;

// User names by passwd file and id, filled on first use and kept for the
// life of the process; requests may look names up at the same time.
class userNames {
 public:
  std::string lookup(const std::string& passwdPath, const std::string& uid) {
    // The key joins file and id, so different passwd files keep separate entries. When two threads
    // miss at once, both read the file; emplace keeps the first stored name and both return it. An
    // unreadable file caches the id itself for the rest of the process.
    std::string key = passwdPath + '\n' + uid;
    {
      std::lock_guard lk(mu_);
      if (auto it = m_.find(key); it != m_.end()) return it->second;
    }
    // read outside the lock: a slow file must not hold up other lookups
    auto text = ReadFileLimit(passwdPath, kMaxPasswd);
    std::string name = text ? passwdName(*text, uid) : uid;
    std::lock_guard lk(mu_);
    return m_.emplace(key, name).first->second;
  }

 private:
  std::mutex mu_;  // guards m_
  std::map<std::string, std::string> m_;
};

userNames& names() {
  static userNames* n = new userNames();  // lives for the process
  return *n;
}

long ticksPerSecond() {
  static const long hz = [] {
    // sysconf reports failure as -1; 100 ticks a second is assumed then.
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  return hz;
}

std::vector<int> pids(const std::string& proc) {
  std::vector<int> out;
  DIR* d = ::opendir(proc.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    auto v = parseUint(e->d_name);
    // Only entries that parse as positive numbers within int range are kept as process ids.
    if (v && *v > 0 && *v <= INT32_MAX) out.push_back(static_cast<int>(*v));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<uint64_t> parseStatTicks(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the last ")" the state is field 0, so utime and stime are fields 11 and 12. For example,
  // "a) b (c" with 12 and 30 gives 42.
  auto f = go::Fields(stat.substr(close + 1));
  if (f.size() < 14) return std::nullopt;
  auto u = parseUint(f[11]), s = parseUint(f[12]);
  if (!u || !s) return std::nullopt;
  return *u + *s;
}

ProcStatus parseStatus(std::string_view status) {
  ProcStatus p;
  for (const auto& line : go::Split(status, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view val = go::TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "Name") {
      p.Name = val;
    } else if (key == "Uid") {
      auto f = go::Fields(val);
      if (!f.empty()) p.Uid = f[0];
    } else if (key == "VmRSS") {
      auto f = go::Fields(val);
      uint64_t kb = f.empty() ? 0 : parseUint(f[0]).value_or(0);
      // VmRSS is listed in kilobytes, so "2048 kB" becomes 2097152 bytes. A value that would
      // overflow, or a missing VmRSS line, leaves 0.
      p.RSS = kb > UINT64_MAX / 1024 ? 0 : kb * 1024;
    }
  }
  return p;
}

std::string cleanCmdline(std::string_view cmdline) {
  std::string s(cmdline);
  std::replace(s.begin(), s.end(), '\0', ' ');
  std::string out(go::TrimSpace(s));
  if (out.size() <= kMaxCmd) return out;
  size_t cut = kMaxCmd;
  // do not split a character: step back over continuation bytes
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

std::string passwdName(std::string_view passwd, std::string_view uid) {
  for (const auto& line : go::Split(passwd, "\n")) {
    auto f = go::Split(line, ":");
    // The third field is the id. The first matching line wins, and lines with fewer fields are
    // skipped.
    if (f.size() >= 3 && f[2] == uid) return f[0];
  }
  return std::string(uid);
}

std::map<int, uint64_t> procTimes(const Source& src) {
  std::map<int, uint64_t> m;
  for (int pid : pids(src.proc)) {
    auto text = src.Read(std::to_string(pid) + "/stat");
    if (!text) continue;
    if (auto t = parseStatTicks(*text)) m[pid] = *t;
  }
  return m;
}

std::vector<Proc> Top(const Source& src, size_t n) {
  auto a = procTimes(src);
  src.Sleep(kTopWindow);
  auto b = procTimes(src);
  const double hz = static_cast<double>(ticksPerSecond());
  std::vector<Proc> out;
  out.reserve(b.size());
  // Only processes in the second reading are listed. One born during the window has no earlier
  // ticks and keeps CPU 0.
  for (const auto& [pid, ticks] : b) {
    std::string dir = std::to_string(pid);
    auto status = src.Read(dir + "/status");
    if (!status) continue;
    ProcStatus st = parseStatus(*status);
    if (st.RSS == 0) continue;  // kernel threads, and processes gone meanwhile
    Proc p;
    p.PID = pid;
    p.Name = std::move(st.Name);
    p.User = st.Uid.empty() ? "" : names().lookup(src.etc + "/passwd", st.Uid);
    p.RSS = st.RSS;
    if (auto cmd = ReadFileLimit(src.proc + "/" + dir + "/cmdline", kMaxCmdRead)) p.Cmd = cleanCmdline(*cmd);
    // Ticks that went back mean the id was reused, so the share stays 0. The share is seconds of
    // processor time times 100, rounded to one decimal: 250 ticks at 100 a second give 250
    // percent, more than one processor.
    if (auto it = a.find(pid); it != a.end() && ticks >= it->second)
      p.CPU = std::round(static_cast<double>(ticks - it->second) / hz * 100 * 10) / 10;
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const Proc& x, const Proc& y) {
    if (x.CPU != y.CPU) return x.CPU > y.CPU;
    return x.RSS > y.RSS;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

std::vector<Proc> Top(size_t n) { return Top(Source{}, n); }

}  // namespace panel::stats

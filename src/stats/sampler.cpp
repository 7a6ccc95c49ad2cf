/*
 * Turns readings of /proc into history points and keeps the history file. Start loads and repairs
 * the file, may fill made-up figures, and takes the baseline reading. Each Tick then reads the
 * counters again, turns the difference into rates with ratesBetween, adds the point under mu_, and
 * saves every kSaveEvery samples. Save copies the JSON under mu_ but writes the file outside it,
 * so Range and Snapshot wait only for the copy.
 */
#include "stats/sampler.h"

#include <cmath>

#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/paths.h"

namespace panel::stats {

namespace {
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
}  // namespace

Counters readRaw(const Source& src) {
  Counters c;
  c.t = src.clock();
  if (auto s = src.Read("stat")) {
    auto t = parseCPUTimes(*s);
    c.cpuIdle = t.idle;
    c.cpuTotal = t.total;
    // The flag means only that the file was read: an unparsable file gives zero counters with the
    // flag still set.
    c.cpuOK = true;
  }
  if (auto s = src.Read("net/dev")) {
    auto n = parseNetDev(*s);
    c.rx = n.rx;
    c.tx = n.tx;
    c.netOK = true;
  }
  if (auto s = src.Read("diskstats")) {
    auto d = parseDiskstats(*s);
    c.rdS = d.rd;
    c.wrS = d.wr;
    c.diskOK = true;
  }
  return c;
}

Point ratesBetween(const Counters& base, const Counters& cur) {
  Point p;
  p.T = cur.t.UnixSec();
  if (base.cpuOK && cur.cpuOK && cur.cpuTotal > base.cpuTotal) {
    // idle may run backwards on some kernels (iowait is not monotonic)
    uint64_t dTotal = cur.cpuTotal - base.cpuTotal;
    // dIdle is clamped to dTotal so that dTotal - dIdle cannot wrap.
    uint64_t dIdle = std::min(cur.cpuIdle >= base.cpuIdle ? cur.cpuIdle - base.cpuIdle : 0, dTotal);
    // The busy share times 1000, rounded, then divided by 10 gives a percentage to one decimal.
    // For example, 1 busy tick of 2000 gives 0.5, which rounds to 1, so 0.1%.
    p.CPU = std::round(static_cast<double>(dTotal - dIdle) * 1000 / static_cast<double>(dTotal)) / 10;
  }
  double secs = std::chrono::duration<double>(cur.t.Sub(base.t)).count();
  auto rate = [secs](bool ok, uint64_t from, uint64_t to, double unit) {
    // !(secs > 0) catches a zero or negative gap and NaN alike.
    if (!ok || to < from || !(secs > 0)) return 0.0;
    return static_cast<double>(to - from) * unit / secs;
  };
  bool net = base.netOK && cur.netOK, disk = base.diskOK && cur.diskOK;
  p.NetRx = rate(net, base.rx, cur.rx, 1);
  p.NetTx = rate(net, base.tx, cur.tx, 1);
  // Sectors are 512 bytes, so 120 sectors in 60 s give 1024 bytes per second.
  p.IORd = rate(disk, base.rdS, cur.rdS, 512);
  p.IOWr = rate(disk, base.wrS, cur.wrS, 512);
  return p;
}

Sampler::Sampler(Source src, std::string file) : src_(std::move(src)), file_(std::move(file)) {}

void Sampler::Start(bool fake) {
  History loaded;
  if (auto text = ReadFileLimit(file_, kMaxHistoryFile)) {
    // A damaged file keeps what decoded before the damage, a file that is
    // not JSON gives nothing; repair makes either safe to continue.
    (void)json::Unmarshal(*text, loaded);
  }
  // Repair runs whether or not the file decoded, against the current clock.
  loaded.repair(src_.clock().UnixSec());
  {
    std::lock_guard lk(mu_);
    h_ = std::move(loaded);
  }
  if (fake) fillFake();
  // The baseline is taken last, so the first Tick measures from the end of Start.
  base_ = readRaw(src_);
  // started_ is set only once h_ holds the loaded history, so an earlier Save writes nothing.
  started_ = true;
}

void Sampler::fillFake() {
  int64_t now = src_.clock().UnixSec();
  auto mem = parseMemInfo(src_.Read("meminfo").value_or(""));
  int cpus = countCPUs(src_.Read("cpuinfo").value_or(""));
  std::lock_guard lk(mu_);
  // The emptiness check is made under the lock, so a loaded history is never replaced.
  if (!h_.Fine.empty()) return;
  // This rounds now down to a whole minute, negative times included: 1700000037 gives 1699999980.
  h_ = FakeHistory(now - ((now % 60) + 60) % 60, memValue(mem, "MemTotal"), memValue(mem, "SwapTotal"), cpus);
}

void Sampler::sample() {
  Counters cur = readRaw(src_);
  Point p = ratesBetween(base_, cur);
  // The new reading becomes the baseline at once, so each rate covers only the last interval.
  base_ = cur;
  p.Load = parseLoad1(src_.Read("loadavg").value_or(""));
  auto mem = parseMemInfo(src_.Read("meminfo").value_or(""));
  uint64_t memTotal = memValue(mem, "MemTotal"), swapTotal = memValue(mem, "SwapTotal");
  // a kernel's figures never make these negative; a broken file must not wrap
  auto sub = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  p.Mem = sub(memTotal, memValue(mem, "MemAvailable"));
  p.Swap = sub(swapTotal, memValue(mem, "SwapFree"));
  FSFigures fs = src_.RootFS().value_or(FSFigures{});
  p.Disk = fs.used;
  // All files are read before mu_ is taken, so readers never wait on /proc.
  int cpus = countCPUs(src_.Read("cpuinfo").value_or(""));
  std::lock_guard lk(mu_);
  h_.Totals = Totals{memTotal, swapTotal, fs.total, cpus};
  h_.add(p);
}

void Sampler::Tick() {
  sample();
  // samples_ counts every Tick, so saves fall on the 5th, 10th and so on.
  if (++samples_ % kSaveEvery == 0) Save();
}

void Sampler::Save() {
  if (!started_) return;
  // save_mu_ is taken before mu_, in the header's lock order.
  std::lock_guard save(save_mu_);
  std::string text;
  {
    std::lock_guard lk(mu_);
    text = json::Marshal(h_);
  }
  // If the directory cannot be made, this save is skipped and a later one tries again.
  if (!MkdirAll(go::Dir(file_), kDirMode)) return;
  (void)ReplaceFile(file_, text, kFileMode);
}

Sampler::View Sampler::Range(std::string_view range) const {
  int64_t now = src_.clock().UnixSec();
  View v;
  {
    std::lock_guard lk(mu_);
    v.Points = selectRange(h_, range, now);
    v.Totals = h_.Totals;
  }
  // CPUs is 0 until a sample or a loaded file sets Totals. Until then memory and processors are
  // read now, and Disk stays 0.
  if (v.Totals.CPUs == 0) {
    // before the first sample: the machine's figures now, the disk unknown
    auto mem = parseMemInfo(src_.Read("meminfo").value_or(""));
    v.Totals.CPUs = countCPUs(src_.Read("cpuinfo").value_or(""));
    v.Totals.Mem = memValue(mem, "MemTotal");
    v.Totals.Swap = memValue(mem, "SwapTotal");
  }
  return v;
}

History Sampler::Snapshot() const {
  std::lock_guard lk(mu_);
  return h_;
}

std::string HistoryFile() { return go::JoinPath({paths::Data(), "stats", "server.json"}); }

Sampler& Default() {
  // As a function-local static, this is created once, on the first call, even with concurrent
  // callers.
  static Sampler* s = new Sampler(Source{}, HistoryFile());  // lives for the process
  return *s;
}

}  // namespace panel::stats

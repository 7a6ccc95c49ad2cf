// Made-up history for looking at the charts on a machine without one.
#include <time.h>

#include <cmath>
#include <numbers>
#include <random>

#include "stats/sampler.h"

namespace panel::stats {

namespace {

constexpr uint64_t kFakeSwap = 125829120;     // 120 MiB, always
constexpr uint64_t kFakeDiskBase = 33285996544;  // 31 GiB at 31 days before the end
constexpr int64_t kMonth = 2592000, kDay = 86400, kDiskSpan = 2678400;

class draws {
 public:
  // The top 53 bits of a 64-bit draw, times 2^-53, give a double in [0, 1).
  double next() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }  // uniform in [0, 1)

 private:
  // The fixed seed 1 makes every call produce the same history.
  std::mt19937_64 gen_{1};
};

double wave(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm lt{};
  localtime_r(&tt, &lt);
  // The curve, built in local time, peaks at 1 at 14:00 and falls to 0 at 02:00, where the sine's
  // argument is a quarter turn and three quarters of a turn.
  return 0.5 + 0.5 * std::sin(2 * std::numbers::pi * (lt.tm_hour - 8) / 24.0);
}

Point fakePoint(draws& r, int64_t t, int64_t end, uint64_t memTotal) {
  double s = wave(t);
  Point p;
  p.T = t;
  p.CPU = std::round((8 + 30 * s + 12 * r.next()) * 10) / 10;
  p.Load = std::round((0.3 + 1.6 * s + 0.4 * r.next()) * 100) / 100;
  p.Mem = static_cast<uint64_t>((0.42 + 0.15 * s + 0.03 * r.next()) * static_cast<double>(memTotal));
  p.Swap = kFakeSwap;
  // Disk grows by 900 bytes per second from kFakeDiskBase at 31 days (kDiskSpan) before end.
  p.Disk = kFakeDiskBase + static_cast<uint64_t>(t - end + kDiskSpan) * 900;
  // Traffic and I/O stay near their floors at night, because the daily curve scales the random
  // part.
  p.NetRx = 40000 + 900000 * s * r.next();
  p.NetTx = 120000 + 2500000 * s * r.next();
  p.IORd = 20000 + 300000 * s * r.next();
  p.IOWr = 60000 + 500000 * s * r.next();
  return p;
}

}  // namespace

// swapTotal goes into Totals only; every point uses kFakeSwap.
History FakeHistory(int64_t end, uint64_t memTotal, uint64_t swapTotal, int cpus) {
  History h;
  h.Totals = Totals{memTotal, swapTotal, kFakeDisk, cpus};
  draws r;
  // Coarse covers the 30 days before end in kBucket steps, end itself excluded.
  for (int64_t t = end - kMonth; t < end; t += kBucket) h.Coarse.push_back(fakePoint(r, t, end, memTotal));
  // Fine covers the last day in one-minute steps with end included: 1441 points.
  for (int64_t t = end - kDay; t <= end; t += 60) h.Fine.push_back(fakePoint(r, t, end, memTotal));
  return h;
}

}  // namespace panel::stats

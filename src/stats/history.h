#pragma once
// The resource history: one point a minute for the last 24 hours (fine) and
// fifteen-minute averages for the last 31 days (coarse), with the capacities
// the charts scale against. Pure data and arithmetic; the sampler owns the
// lock around it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace panel::stats {

inline constexpr size_t kFineMax = 1440;    // 24 h at one a minute
inline constexpr size_t kCoarseMax = 2976;  // 31 days of 15-minute buckets
inline constexpr int64_t kBucket = 900;     // seconds per coarse point

struct Point {
  int64_t T = 0;  // Unix seconds: the sample, or the start of its bucket
  double CPU = 0, Load = 0;
  uint64_t Mem = 0, Swap = 0, Disk = 0;
  double NetRx = 0, NetTx = 0, IORd = 0, IOWr = 0;  // bytes per second
  template <class V>
  void json(V& v) {
    v("t", T);
    v("cpu", CPU);
    v("load", Load);
    v("mem", Mem);
    v("swap", Swap);
    v("disk", Disk);
    v("rx", NetRx);
    v("tx", NetTx);
    v("rd", IORd);
    v("wr", IOWr);
  }
};

struct Totals {
  uint64_t Mem = 0, Swap = 0, Disk = 0;
  int CPUs = 0;
  template <class V>
  void json(V& v) {
    v("mem", Mem);
    v("swap", Swap);
    v("disk", Disk);
    v("cpus", CPUs);
  }
};

struct History {
  std::vector<Point> Fine, Coarse;  // oldest first, times strictly rising
  stats::Totals Totals;
  template <class V>
  void json(V& v) {
    v("fine", Fine);
    v("coarse", Coarse);
    v("totals", Totals);
  }

  // Appends a sample and, once its fifteen-minute bucket has begun, the
  // average of the bucket just finished (a bucket without samples is skipped
  // for good). A sample at or before the newest one (the clock was set back)
  // first drops the points it would otherwise sit behind.
  void add(const Point& p);

  // Makes a loaded history safe to continue: points later than now (a clock
  // that ran ahead, a file from another machine) and points not strictly
  // after their predecessor are dropped, and both series are cut to their
  // limits.
  void repair(int64_t now);
};

// The points of one range at time now: "24h" (fine, thinned to every third
// point past 500), "7d" and "30d" (coarse); any other text is "1h" (fine).
std::vector<Point> selectRange(const History& h, std::string_view range, int64_t now);

}  // namespace panel::stats

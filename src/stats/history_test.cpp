#include "stats/history.h"

#include <gtest/gtest.h>

namespace panel::stats {
namespace {

// 2023-11-14 10:00:00 UTC is a bucket start.
constexpr int64_t k10 = 1'699'956'000;

Point at(int64_t t, double cpu = 10, uint64_t mem = 100) {
  Point p;
  p.T = t;
  p.CPU = cpu;
  p.Load = cpu / 10;
  p.Mem = mem;
  p.NetRx = cpu * 2;
  return p;
}

TEST(History, BucketBoundaryAggregatesOnceWithTheBucketStart) {
  History h;
  h.add(at(k10 + 14 * 60 + 30, 10, 101));  // 10:14:30
  EXPECT_TRUE(h.Coarse.empty());
  h.add(at(k10 + 15 * 60 + 30, 20, 200));  // 10:15:30 closes 10:00–10:15
  ASSERT_EQ(h.Coarse.size(), 1u);
  EXPECT_EQ(h.Coarse[0].T, k10);
  EXPECT_EQ(h.Coarse[0].CPU, 10);
  EXPECT_EQ(h.Coarse[0].Mem, 101u);
  h.add(at(k10 + 16 * 60 + 30, 30));  // same bucket: nothing new
  EXPECT_EQ(h.Coarse.size(), 1u);
  EXPECT_EQ(h.Fine.size(), 3u);

  // means: CPU to one decimal, load to two, integers truncated
  History m;
  m.add(at(k10, 10.04, 10));
  m.add(at(k10 + 60, 10.05, 11));
  m.add(at(k10 + 120, 10.0, 11));
  m.add(at(k10 + 900, 0, 0));
  ASSERT_EQ(m.Coarse.size(), 1u);
  EXPECT_EQ(m.Coarse[0].CPU, 10.0);  // 10.03
  EXPECT_EQ(m.Coarse[0].Load, 1.0);
  EXPECT_EQ(m.Coarse[0].Mem, 10u);  // 32/3
  EXPECT_DOUBLE_EQ(m.Coarse[0].NetRx, (20.08 + 20.1 + 20.0) / 3);
}

TEST(History, GapsSkipBucketsForGood) {
  // Stop at 10:05, restart at 11:05: no point for 10:00 (never closed by a
  // sample in 10:15–10:30) nor for the missed hour; the fine series goes on.
  History h;
  for (int64_t t = k10; t <= k10 + 300; t += 60) h.add(at(t));
  for (int64_t t = k10 + 3900; t <= k10 + 3900 + 20 * 60; t += 60) h.add(at(t));
  ASSERT_EQ(h.Coarse.size(), 1u);
  EXPECT_EQ(h.Coarse[0].T, k10 + 3600);  // 11:00–11:15, closed at 11:15
  EXPECT_EQ(h.Fine.size(), 6u + 21u);
}

TEST(History, LimitsAndRanges) {
  History h;
  const int64_t start = k10;
  for (int64_t i = 0; i <= 32 * 96 * 15; ++i)  // ends on a bucket start
    h.add(at(start + i * 60, static_cast<double>(i % 100)));
  EXPECT_EQ(h.Fine.size(), kFineMax);
  EXPECT_EQ(h.Coarse.size(), kCoarseMax);
  const int64_t now = h.Fine.back().T;
  EXPECT_EQ(h.Fine.front().T, now - (kFineMax - 1) * 60);

  struct {
    const char* range;
    size_t n;
    int64_t first;
  } cases[] = {
      {"1h", 61, now - 3600},   {"", 61, now - 3600},     {"2h", 61, now - 3600}, {"1H", 61, now - 3600},
      {"24h", 480, now - 1439 * 60},  // 1440 points thinned to positions 0, 3, …
      {"7d", 672, h.Coarse.back().T - 671 * 900},
      {"30d", 2880, h.Coarse.back().T - 2879 * 900},
  };
  for (const auto& c : cases) {
    auto pts = selectRange(h, c.range, now);
    ASSERT_EQ(pts.size(), c.n) << c.range;
    EXPECT_EQ(pts.front().T, c.first) << c.range;
    for (size_t i = 1; i < pts.size(); ++i) ASSERT_LT(pts[i - 1].T, pts[i].T) << c.range;
  }

  // 24h thinning starts only past 500 points
  History s;
  for (int64_t i = 0; i < 501; ++i) s.add(at(start + i * 60));
  auto pts = selectRange(s, "24h", start + 500 * 60);
  ASSERT_EQ(pts.size(), 167u);
  EXPECT_EQ(pts[1].T, start + 180);
  EXPECT_EQ(pts.back().T, start + 498 * 60);
  s.Fine.pop_back();
  EXPECT_EQ(selectRange(s, "24h", start + 500 * 60).size(), 500u);
}

TEST(History, ClockSetBackAndRepairedFiles) {
  History h;
  for (int64_t t = k10; t <= k10 + 40 * 60; t += 60) h.add(at(t));
  ASSERT_EQ(h.Coarse.size(), 2u);  // 10:00 and 10:15
  // the clock jumps back to 10:20: later minutes and the 10:15 bucket go
  h.add(at(k10 + 20 * 60 + 5));
  EXPECT_EQ(h.Fine.back().T, k10 + 20 * 60 + 5);
  EXPECT_EQ(h.Fine[h.Fine.size() - 2].T, k10 + 20 * 60);
  ASSERT_EQ(h.Coarse.size(), 1u);
  for (int64_t t = k10 + 21 * 60 + 5; t <= k10 + 31 * 60; t += 60) h.add(at(t));
  ASSERT_EQ(h.Coarse.size(), 2u);  // aggregates 10:15 anew
  EXPECT_EQ(h.Coarse[1].T, k10 + 900);

  // a loaded file: future points, points out of order and overlong series
  History f;
  for (int64_t i = 0; i < 1500; ++i) f.Fine.push_back(at(k10 + i * 60));
  f.Fine.insert(f.Fine.begin() + 700, at(k10));  // out of order
  f.Fine.push_back(at(k10 + 999999));            // future
  f.Coarse = {at(k10), at(k10), at(k10 - 900), at(k10 + 900), at(k10 + 99999999)};
  f.repair(k10 + 1499 * 60);
  ASSERT_EQ(f.Fine.size(), kFineMax);
  EXPECT_EQ(f.Fine.front().T, k10 + 60 * 60);
  EXPECT_EQ(f.Fine.back().T, k10 + 1499 * 60);
  ASSERT_EQ(f.Coarse.size(), 2u);
  EXPECT_EQ(f.Coarse[1].T, k10 + 900);
  // aggregation goes on after a repaired file
  f.add(at(k10 + 1500 * 60));
  EXPECT_GT(f.Coarse.back().T, k10 + 900);
}

}  // namespace
}  // namespace panel::stats

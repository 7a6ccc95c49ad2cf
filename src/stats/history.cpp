#include "stats/history.h"

#include <cmath>

namespace panel::stats {

namespace {

// floor division: buckets of times before 1970 still start at multiples of 900
int64_t bucketStart(int64_t t) {
  int64_t q = t / kBucket;
  if (t % kBucket < 0) --q;
  return q * kBucket;
}

void keepNewest(std::vector<Point>& s, size_t max) {
  if (s.size() > max) s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(max));
}

// Drops every point at or after t from the end of a rising series.
void dropFrom(std::vector<Point>& s, int64_t t) {
  while (!s.empty() && s.back().T >= t) s.pop_back();
}

Point average(const std::vector<Point>& pts, size_t from, size_t to, int64_t t) {
  double n = static_cast<double>(to - from);
  double cpu = 0, load = 0, rx = 0, tx = 0, rd = 0, wr = 0;
  uint64_t mem = 0, swap = 0, disk = 0;  // sums of at most 15 points, far from overflow
  for (size_t i = from; i < to; ++i) {
    const Point& p = pts[i];
    cpu += p.CPU;
    load += p.Load;
    mem += p.Mem;
    swap += p.Swap;
    disk += p.Disk;
    rx += p.NetRx;
    tx += p.NetTx;
    rd += p.IORd;
    wr += p.IOWr;
  }
  Point c;
  c.T = t;
  c.CPU = std::round(cpu / n * 10) / 10;
  c.Load = std::round(load / n * 100) / 100;
  c.Mem = static_cast<uint64_t>(static_cast<double>(mem) / n);
  c.Swap = static_cast<uint64_t>(static_cast<double>(swap) / n);
  c.Disk = static_cast<uint64_t>(static_cast<double>(disk) / n);
  c.NetRx = rx / n;
  c.NetTx = tx / n;
  c.IORd = rd / n;
  c.IOWr = wr / n;
  return c;
}

void keepRising(std::vector<Point>& s, int64_t now) {
  std::vector<Point> out;
  out.reserve(s.size());
  for (const auto& p : s)
    if (p.T <= now && (out.empty() || p.T > out.back().T)) out.push_back(p);
  s = std::move(out);
}

}  // namespace

void History::add(const Point& p) {
  const int64_t B = bucketStart(p.T), P = B - kBucket;
  if (!Fine.empty() && Fine.back().T >= p.T) {
    // The clock went back: what lies ahead of the new sample never happened
    // in the new time line, and the coarse series must be able to aggregate
    // the current bucket again.
    dropFrom(Fine, p.T);
    dropFrom(Coarse, B);
  }
  Fine.push_back(p);
  keepNewest(Fine, kFineMax);

  int64_t last = Coarse.empty() ? 0 : Coarse.back().T;
  if (last >= P) return;  // the finished bucket is in already
  size_t from = Fine.size(), to = Fine.size();
  for (size_t i = Fine.size(); i-- > 0;) {
    if (Fine[i].T >= B) {
      from = to = i;
      continue;
    }
    if (Fine[i].T < P) break;
    from = i;
  }
  if (from == to) return;
  Coarse.push_back(average(Fine, from, to, P));
  keepNewest(Coarse, kCoarseMax);
}

void History::repair(int64_t now) {
  keepRising(Fine, now);
  keepRising(Coarse, now);
  keepNewest(Fine, kFineMax);
  keepNewest(Coarse, kCoarseMax);
}

std::vector<Point> selectRange(const History& h, std::string_view range, int64_t now) {
  const std::vector<Point>* series = &h.Fine;
  int64_t cut = now - 3600;
  if (range == "24h") {
    cut = now - 86400;
  } else if (range == "7d") {
    series = &h.Coarse;
    cut = now - 604800;
  } else if (range == "30d") {
    series = &h.Coarse;
    cut = now - 2592000;
  }
  std::vector<Point> out;
  for (const auto& p : *series)
    if (p.T >= cut) out.push_back(p);
  if (range == "24h" && out.size() > 500) {
    size_t k = 0;
    for (size_t i = 0; i < out.size(); i += 3) out[k++] = out[i];
    out.resize(k);
  }
  return out;
}

}  // namespace panel::stats

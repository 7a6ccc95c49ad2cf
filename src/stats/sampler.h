#pragma once
// The resource sampler of the web panel: one sample a minute from /proc and
// the root file system into the history, the history file written every five
// samples and at shutdown, and the ranges the statistics page asks for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stats/history.h"
#include "stats/procfs.h"

namespace panel::stats {

inline constexpr std::chrono::seconds kSampleEvery{60};
inline constexpr int kSaveEvery = 5;                   // samples between two saves
inline constexpr size_t kMaxHistoryFile = 8 << 20;     // far above the ~1 MB of a full history
inline constexpr uint64_t kFakeDisk = 85899345920;     // 80 GiB, the made-up file system

// The cumulative counters of one reading; rates come from two of them.
struct Counters {
  Time t;
  uint64_t cpuIdle = 0, cpuTotal = 0;
  uint64_t rx = 0, tx = 0;    // bytes
  uint64_t rdS = 0, wrS = 0;  // sectors of 512 bytes
  // whether each file could be read: a rate needs both readings, or a file
  // that was unreadable for a minute would show its whole counter as one spike
  bool cpuOK = false, netOK = false, diskOK = false;
};
Counters readRaw(const Source& src);

// The point of the current reading against the baseline: rates over the time
// between them, 0 where a counter went backwards or no time passed.
Point ratesBetween(const Counters& base, const Counters& cur);

class Sampler {
 public:
  // file: the history file; its directory is made when first saved.
  Sampler(Source src, std::string file);

  // Loads the history file (a missing or damaged one starts empty), fills
  // made-up figures when fake is set and the fine series is empty, and takes
  // the baseline reading. Called once, before the first Tick.
  void Start(bool fake);
  // One sample; after every fifth the file is saved.
  void Tick();
  // Writes the history file: a temporary file beside it renamed over it, so
  // that a kill at any moment leaves the old or the new file. Failures leave
  // the old file and are retried at the next save. Before Start nothing is
  // written, so a stop during start-up never replaces a history with nothing.
  void Save();

  struct View {
    stats::Totals Totals;
    std::vector<Point> Points;
  };
  // The points of one range; safe from any number of threads.
  View Range(std::string_view range) const;

  History Snapshot() const;
  const std::string& File() const { return file_; }

 private:
  void sample();
  void fillFake();

  Source src_;
  std::string file_;
  // Lock order: save_mu_ before mu_. mu_ guards h_ only and is never held
  // while the file is written; save_mu_ keeps two saves (the tick's and the
  // shutdown's) from writing the temporary file at once.
  mutable std::mutex mu_;
  History h_;
  std::mutex save_mu_;
  std::atomic<bool> started_{false};
  // used only by Start and the sampler task
  Counters base_;
  int samples_ = 0;
};

// The process's sampler: /proc, PANEL_DATA/stats/server.json.
Sampler& Default();
std::string HistoryFile();

// The made-up history shown on a machine without one: 30 days of coarse and
// 24 hours of fine points ending at end (whole minute), drawn from a generator
// with the fixed seed 1 around a daily wave.
History FakeHistory(int64_t end, uint64_t memTotal, uint64_t swapTotal, int cpus);

}  // namespace panel::stats

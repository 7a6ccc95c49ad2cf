/*
 * Builds the panel's list of background loops and runs them. StartLoops runs each loop's start
 * step, then gives it a detached thread running RunLoop, which waits first, then alternates tick
 * and wait every, logging any std::exception a tick throws. StopLoops runs the stop steps at
 * shutdown with the same catch.
 */
#include "web/loops.h"

#include <exception>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "stats/sampler.h"
#include "web/news.h"
#include "web/routes_notify.h"
#include "web/server.h"
#include "web/updates.h"

namespace panel::web {

// Housekeeping waits zero before its first run, so expired sessions are pruned at start-up; stats
// is the only entry here with start and stop steps.
std::vector<Loop> BackgroundLoops() {
  return {
      {"housekeeping", std::chrono::milliseconds(0), kHousekeepingEvery, Housekeeping},
      {"apt", kAptFirst, kAptEvery, AptRound},
      {"updates", kUpdateFirst, kUpdateEvery, [](Server& s) { Updater(s).Round(); }},
      NewsLoop(),
      // notifications: each round starts the deliveries that are due
      {"notify", kNotifyFirst, kNotifyEvery, [](Server& s) { s.Notify().Tick(); }},
      {"disk", kDiskCheckEvery, kDiskCheckEvery, [](Server& s) { DiskCheck(s, RootUsedPercent); }},
      // the resource sampler: the first sample one interval after start
      {"stats", stats::kSampleEvery, stats::kSampleEvery, [](Server&) { stats::Default().Tick(); },
       [](Server&) { stats::Default().Start(paths::TestStats()); }, [](Server&) { stats::Default().Save(); }},
  };
}

void Housekeeping(Server& s) {
  (void)s.Store().Update([](store::Data& d) -> Status {
    d.PruneSessions();
    return {};
  });
}

void StartLoops(Server& s, const std::vector<Loop>& loops) {
  for (const auto& l : loops) {
    if (l.start) l.start(s);
    // The loop is captured by value so the detached thread never refers to the caller's vector; s
    // must outlive every thread.
    std::thread([&s, l] {
      RunLoop(s, l, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  }
}

void RunLoop(Server& s, const Loop& l, const std::function<void(std::chrono::milliseconds)>& wait, int rounds) {
  wait(l.first);
  // With rounds 0 the loop only waits first and never ticks.
  for (int i = 0; rounds < 0 || i < rounds; ++i) {
    // A failing run must not end the loop or the process.
    try {
      l.tick(s);
    } catch (const std::exception& e) {
      Logf("{}: interner Fehler: {}", l.name, e.what());
    }
    wait(l.every);
  }
}

void StopLoops(Server& s, const std::vector<Loop>& loops) {
  for (const auto& l : loops) {
    if (!l.stop) continue;
    try {
      l.stop(s);
    } catch (const std::exception& e) {
      Logf("{}: interner Fehler: {}", l.name, e.what());
    }
  }
}

}  // namespace panel::web

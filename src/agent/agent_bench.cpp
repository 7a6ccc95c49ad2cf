// Round trip of Call("ping") through the real agent socket (server in this
// process, test mode): median and 99th percentile per call, and 200 callers at
// once. Run: build/src/agent/agent_bench
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/client.h"
#include "agent/server.h"
#include "core/paths.h"

namespace panel::agent {
namespace {

namespace fs = std::filesystem;

// The function-local static runs its lambda once per process, so both benchmarks share one
// temporary folder and one server thread. The environment has to be set before RegisterCore and
// Serve so that they pick up the temporary run and log folders.
void startAgent() {
  static bool started = [] {
    std::string t = fs::temp_directory_path() / "agentbench-XXXXXX";
    std::string dir = ::mkdtemp(t.data());
    ::setenv("PANEL_RUN", (dir + "/run").c_str(), 1);
    ::setenv("PANEL_LOG", (dir + "/log").c_str(), 1);
    ::setenv("PANEL_DRYRUN", "1", 1);
    RegisterCore();
    std::thread([] { (void)Serve(); }).detach();
    // Tries up to 2000 pings 2 ms apart (about 4 s in all). If none succeeds, the benchmarks still
    // run and their failures show in the "errors" counter.
    for (int i = 0; i < 2000 && !Call("ping"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  }();
  (void)started;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank by rounding, after sorting v in place. For 200 values and p = 0.99: 0.99 × 199 +
  // 0.5 = 197.51, which truncates to index 197. An empty vector yields 0.
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_CallPing(benchmark::State& state) {
  startAgent();
  std::vector<double> us;
  us.reserve(200000);
  int64_t errors = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!Call("ping")) ++errors;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["errors"] = static_cast<double>(errors);
}
BENCHMARK(BM_CallPing)->MinTime(3.0)->UseRealTime();

// 200 callers started together, each doing `calls` pings.
void BM_Concurrent200(benchmark::State& state) {
  startAgent();
  // range(0) comes from Arg(20), so each iteration makes 200 × 20 = 4000 calls.
  const int callers = 200, calls = static_cast<int>(state.range(0));
  int64_t errors = 0, total = 0;
  std::vector<double> us;
  for (auto _ : state) {
    std::atomic<int64_t> errs{0};
    // Each caller appends only to its own vector, so no lock is needed. The vectors are merged
    // after every thread has joined.
    std::vector<std::vector<double>> lat(callers);
    std::vector<std::thread> ts;
    for (int c = 0; c < callers; ++c)
      ts.emplace_back([&, c] {
        for (int i = 0; i < calls; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          if (!Call("ping")) ++errs;
          lat[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    for (auto& t : ts) t.join();
    errors += errs;
    total += callers * calls;
    for (auto& l : lat) us.insert(us.end(), l.begin(), l.end());
  }
  state.counters["errors"] = static_cast<double>(errors);
  state.counters["calls"] = static_cast<double>(total);
  // kIsRate divides the total by the elapsed real time (UseRealTime), giving calls per second
  // across all five iterations.
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_Concurrent200)->Arg(20)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::agent

BENCHMARK_MAIN();

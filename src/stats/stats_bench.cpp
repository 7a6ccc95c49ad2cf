// Cost of one sample on this machine's /proc, and of reading the live figures
// without their quarter-second wait.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "stats/sampler.h"
#include "stats/sysinfo.h"

namespace panel::stats {
namespace {

void BM_Sample(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "stats-bench";
  Sampler s(Source{}, (dir / "server.json").string());
  s.Start(false);
  for (auto _ : state) s.Tick();  // every fifth also saves the history
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

void BM_SampleWithoutSaving(benchmark::State& state) {
  Sampler s(Source{}, "/proc/nicht-schreibbar/server.json");  // every fifth save fails at once
  s.Start(false);
  for (auto _ : state) s.Tick();
}
BENCHMARK(BM_SampleWithoutSaving)->Unit(benchmark::kMicrosecond);

void BM_SaveFullHistory(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "stats-bench-full";
  Sampler s(Source{}, (dir / "server.json").string());
  s.Start(true);
  for (auto _ : state) s.Save();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveFullHistory)->Unit(benchmark::kMillisecond);

void BM_ReadSysInfo(benchmark::State& state) {
  Source src;
  src.sleep = [](std::chrono::milliseconds) {};
  for (auto _ : state) benchmark::DoNotOptimize(readSysInfo(src));
}
BENCHMARK(BM_ReadSysInfo)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace panel::stats

BENCHMARK_MAIN();

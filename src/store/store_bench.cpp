// Cost of one password hash against a bare PBKDF2 call, and of one Update on
// a store of realistic size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.h"

namespace panel::store {
namespace {

// Baseline for BM_CheckPassword: the same PBKDF2-HMAC-SHA256 with kPasswordIter rounds and a
// 32-byte output, so any gap between the two is what the store adds around the bare call.
void BM_BarePBKDF2(benchmark::State& state) {
  unsigned char out[32];
  const char salt[] = "0123456789abcdef";
  for (auto _ : state) {
    // 13 and 16 are the byte lengths of the password literal and of the salt without its
    // terminator.
    PKCS5_PBKDF2_HMAC("korrekt-pferd", 13, reinterpret_cast<const unsigned char*>(salt), 16, kPasswordIter,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePBKDF2)->Unit(benchmark::kMillisecond);

void BM_CheckPassword(benchmark::State& state) {
  Data d;
  // The one hash made by SetPassword happens outside the timed loop; only CheckPassword is
  // measured.
  if (!d.SetPassword("admin", "admin", "korrekt-pferd")) state.SkipWithError("SetPassword");
  for (auto _ : state) benchmark::DoNotOptimize(d.CheckPassword("admin", "korrekt-pferd"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond);

// Fills d like a busy installation: a full activity log, 100 servers and
// 1000 open sessions.
void fillLarge(Data& d) {
  Time now = Time::Now();
  // 300 matches kMaxActivity, so the log starts full and every later Log drops one entry, keeping
  // the size steady.
  for (int i = 0; i < 300; ++i) d.Log("admin", "Server gs" + std::to_string(i) + " neu gestartet");
  for (int i = 0; i < 100; ++i)
    d.Servers.push_back(GameServer{"id" + std::to_string(i), "Server " + std::to_string(i), "paper", "1.20.4",
                                   25565 + i, 2048, now});
  for (int i = 0; i < 1000; ++i)
    d.Sessions["sessionkey-" + std::to_string(i) + std::string(40, 'a')] =
        Session{"admin", now.Add(std::chrono::hours(24))};
}

// The encoding part of one Update.
void BM_Encode(benchmark::State& state) {
  Data d;
  fillLarge(d);
  size_t bytes = 0;
  for (auto _ : state) {
    json::Encoder e("  ");
    // Reserves the last text size plus an eighth plus 4096 bytes; on the first pass bytes is 0, so
    // only 4096 are reserved.
    e.out().reserve(bytes + bytes / 8 + 4096);
    json::Encode(e, d);
    std::string text = std::move(e.out());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Update(benchmark::State& state) {
  // mkdtemp replaces the XXXXXX in place, which needs the writable buffer from data().
  std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench.XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  {
    auto s = Store::Open(dir);
    if (!s) {
      state.SkipWithError(s.error().text.c_str());
      return;
    }
    (void)(*s)->Update([&](Data& d) -> Status {
      fillLarge(d);
      return {};
    });
    int i = 0;
    for (auto _ : state) {
      auto st = (*s)->Update([&](Data& d) -> Status {
        d.Log("admin", "Eintrag " + std::to_string(++i));
        return {};
      });
      if (!st) state.SkipWithError(st.error().text.c_str());
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::store

BENCHMARK_MAIN();

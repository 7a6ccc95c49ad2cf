// Cost of one password hash against a bare PBKDF2 call, and of one Update on
// a store of realistic size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.h"

namespace panel::store {
namespace {

void BM_BarePBKDF2(benchmark::State& state) {
  unsigned char out[32];
  const char salt[] = "0123456789abcdef";
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("korrekt-pferd", 13, reinterpret_cast<const unsigned char*>(salt), 16, kPasswordIter,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePBKDF2)->Unit(benchmark::kMillisecond);

void BM_CheckPassword(benchmark::State& state) {
  Data d;
  if (!d.SetPassword("admin", "admin", "korrekt-pferd")) state.SkipWithError("SetPassword");
  for (auto _ : state) benchmark::DoNotOptimize(d.CheckPassword("admin", "korrekt-pferd"));
}
BENCHMARK(BM_CheckPassword)->Unit(benchmark::kMillisecond);

void BM_Update(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "store_bench.XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  {
    auto s = Store::Open(dir);
    if (!s) {
      state.SkipWithError(s.error().text.c_str());
      return;
    }
    Time now = Time::Now();
    (void)(*s)->Update([&](Data& d) -> Status {
      for (int i = 0; i < 300; ++i) d.Log("admin", "Server gs" + std::to_string(i) + " neu gestartet");
      for (int i = 0; i < 100; ++i)
        d.Servers.push_back(GameServer{"id" + std::to_string(i), "Server " + std::to_string(i), "paper",
                                       "1.20.4", 25565 + i, 2048, now});
      for (int i = 0; i < 1000; ++i)
        d.Sessions["sessionkey-" + std::to_string(i) + std::string(40, 'a')] =
            Session{"admin", now.Add(std::chrono::hours(24))};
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

/*
 * Tests that a download resolved from a fake catalogue, for each of two games, is fetched byte for
 * byte into the target. The test also checks that the progress lines written to the log start and
 * end as the job log shows them.
 */
#include "game/agent/fetch.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "game/agent/catalogue.h"
#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using panel::testing::FakeCatalogue;
using panel::testing::ScopedEnv;
using panel::testing::TempDir;

// Writer that gathers every line into one string, so the test can compare the whole log text.
struct collect : panel::agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

std::string read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What the catalogue resolves is what the download step fetches and checks.
// (The download itself is tested in src/net.)
TEST(Fetch, ResolvedDownloadsOfTheServedJar) {
  TempDir dir{"fetch"};
  const std::string jar = dir / "given.jar", target = dir / "server.jar";
  // The content only has to match after the download, so a short, fake jar is enough.
  std::ofstream(jar, std::ios::binary) << "PK\x03\x04 not really a jar";
  FakeCatalogue fake({"--jar", jar});
  // Both catalogue base addresses point at the same fake server, which serves the given jar for
  // either game.
  ScopedEnv p("PANEL_PAPER_URL", fake.base());
  ScopedEnv m("PANEL_MOJANG_URL", fake.base());
  for (const char* game : {"paper", "vanilla"}) {
    // The target is removed before each game, so the second fetch cannot pass on the first one's
    // file.
    fs::remove(target);
    auto d = resolveDownload(game, "latest");
    ASSERT_TRUE(d) << game << ": " << d.error().text;
    collect log;
    auto st = fetchFile(d->URL, d->SHA256, d->SHA1, target, &log);
    ASSERT_TRUE(st) << game << ": " << st.error().text;
    EXPECT_EQ(read(target), read(jar)) << game;
    EXPECT_TRUE(log.text.starts_with("Lade " + d->URL + " \u2026\n")) << log.text;
    // The jar is a few bytes, so the size line rounds to 0.0 MB, and the download's checksum check
    // must have passed.
    EXPECT_TRUE(log.text.ends_with("0.0 MB geladen, Prüfsumme ok\n")) << log.text;
  }
}

}  // namespace
}  // namespace panel::game::agent

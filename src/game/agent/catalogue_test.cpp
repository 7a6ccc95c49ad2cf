/*
 * Tests the version and download catalogue against a fake HTTP server started per test, with the
 * PaperMC and Mojang base addresses pointed at it through scoped environment variables. The fake
 * answers from files written into a temporary folder (answerDir with --dir), from its own built-in
 * answers, or with forced failures and shapes given as flags. The tests check version order, the
 * cut to forty entries, which build is chosen, the exact error texts, the User-Agent in the
 * request log, use from many threads, and test mode, which returns fixed data without asking any
 * server.
 */
#include "game/agent/catalogue.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http.h"
#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeCatalogue;
using testing::ScopedEnv;
using strings = std::vector<std::string>;

// Yields the error text, or a marker when the result holds a value, so it can be streamed into an
// ASSERT message and compared with EXPECT_EQ; it works for any result type that converts to bool
// and has error().text.
std::string errorOf(const auto& r) { return r ? std::string("(no error)") : r.error().text; }

// A directory of answers for the fake server, removed afterwards.
class answerDir {
 public:
  // The process id plus a per-object counter give each instance its own folder, so several
  // answerDir objects in one test never share files.
  answerDir() : path_(fs::temp_directory_path() / ("catalogue-" + std::to_string(getpid()) + "-" + std::to_string(n_++))) {}
  // Removes the whole tree, so the answers are gone even when a failed ASSERT leaves the test
  // early.
  ~answerDir() { fs::remove_all(path_); }
  void put(const std::string& rel, const std::string& text) const {
    fs::path p = path_ / rel;
    // Parent folders are made first, so rel may be a nested path such as v3/projects/paper.json.
    fs::create_directories(p.parent_path());
    // The temporary stream writes the bytes unchanged and is closed at the end of the statement,
    // before the fake server is started.
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string str() const { return path_.string(); }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

class Catalogue : public ::testing::Test {
 protected:
};

TEST_F(Catalogue, PaperVersionsKeepDocumentOrder) {
  answerDir d;
  // The text holds braces and escaped quotes inside strings, a key made of an escaped quote with
  // an empty list, the family 1.9 twice, a null value and a trailing field. The expected list
  // shows that string contents are not taken for structure, that empty and null families add
  // nothing, and that a repeated family keeps both of its places.
  d.put("v3/projects/paper.json",
        R"({"project":{"id":"paper","x":"}"},"versions":{"1.9":["1.9.4","1.9"],"1.21":["1.21.10"],)"
        R"("1.9":["1.9-pre\"]"], "x\"}" : [ ] , "1.10":["1.10.2"], "n": null}, "more": [{}]})");
  FakeCatalogue fake({"--dir", d.str()});
  // The base is given with a trailing slash; the expected answer shows that this must not spoil
  // the request path.
  ScopedEnv url("PANEL_PAPER_URL", fake.base() + "/");
  auto v = paperVersions();
  ASSERT_TRUE(v) << errorOf(v);
  // Families in the order of the text, a repeated family name included.
  EXPECT_EQ(*v, (strings{"1.9.4", "1.9", "1.21.10", "1.9-pre\"]", "1.10.2"}));
}

TEST_F(Catalogue, PaperVersionsWrongShapes) {
  {
    // This shape makes the fake answer with something other than the expected object, which must
    // give the fixed shape error text.
    FakeCatalogue fake({"--paper-shape", "list"});
    ScopedEnv url("PANEL_PAPER_URL", fake.base());
    EXPECT_EQ(errorOf(paperVersions()), "unerwartete Antwort von PaperMC");
  }
  answerDir d;
  // A family whose value is a string instead of a list; the failure must carry the decoder's own
  // message, not the fixed shape text.
  d.put("v3/projects/paper.json", R"({"versions":{"1.21":"1.21.10"}})");
  FakeCatalogue fake({"--dir", d.str()});
  ScopedEnv url("PANEL_PAPER_URL", fake.base());
  auto v = paperVersions();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().text, "unerwartete Antwort von PaperMC");  // the decoder's own text
}

TEST_F(Catalogue, VersionListCutToForty) {
  // Builds quoted versions from 1.from down to 1.to. fam1 is 1.59 … 1.30 and fam2 is 1.29 … 1.0,
  // 60 entries in all; versions keeps the first 40, so the last kept index 39 is 1.(59-39) = 1.20.
  auto family = [](int from, int to) {
    std::string out;
    for (int i = from; i >= to; --i) {
      if (!out.empty()) out += ',';
      out += "\"1." + std::to_string(i) + "\"";
    }
    return out;
  };
  std::string fam1 = family(59, 30), fam2 = family(29, 0);
  answerDir d;
  d.put("v3/projects/paper.json", R"({"versions":{"a":[)" + fam1 + R"(],"b":[)" + fam2 + "]}}");
  FakeCatalogue fake({"--dir", d.str()});
  ScopedEnv url("PANEL_PAPER_URL", fake.base());
  auto all = paperVersions();
  ASSERT_TRUE(all) << errorOf(all);
  ASSERT_EQ(all->size(), 60u);
  auto v = versions("paper");
  ASSERT_TRUE(v) << errorOf(v);
  EXPECT_EQ(*v, strings(all->begin(), all->begin() + 40));
  EXPECT_EQ(v->back(), "1.20");
}

TEST_F(Catalogue, PaperLatestWalksToFirstStableBuild) {
  answerDir d;
  // Only STABLE in upper case counts: the build marked stable in lower case leaves 1.22 without a
  // stable build, and the walk goes on to 1.21.10.
  d.put("v3/projects/paper.json", R"({"versions":{"1.22":["1.22"],"1.21":["1.21.10","1.21.8"]}})");
  // 1.22: nothing stable. 1.21.10: stable builds without server:default or
  // with an empty url are passed over; the first usable one has no checksums.
  d.put("v3/projects/paper/versions/1.22/builds.json",
        R"([{"id":9,"channel":"BETA","downloads":{"server:default":{"url":"{{BASE}}/x.jar"}}},
            {"id":8,"channel":"stable","downloads":{"server:default":{"url":"{{BASE}}/y.jar"}}}])");
  // In list order, id 7 lacks server:default, id 6 has an empty url, so id 5 is taken; id 4 with
  // its checksum is never reached, which is why both checksums are expected empty.
  d.put("v3/projects/paper/versions/1.21.10/builds.json",
        R"([{"id":7,"channel":"STABLE","downloads":{"mojang-mappings":{"url":"{{BASE}}/m.txt"}}},
            {"id":6,"channel":"STABLE","downloads":{"server:default":{"name":"a.jar","url":""}}},
            {"id":5,"channel":"STABLE","downloads":{"server:default":{"name":"b.jar","url":"{{BASE}}/b.jar"}}},
            {"id":4,"channel":"STABLE","downloads":{"server:default":{"url":"{{BASE}}/c.jar","checksums":{"sha256":"cc"}}}}])");
  FakeCatalogue fake({"--dir", d.str()});
  ScopedEnv url("PANEL_PAPER_URL", fake.base());
  // An empty version is treated like latest.
  for (const char* v : {"latest", ""}) {
    auto r = resolveDownload("paper", v);
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(r->Version, "1.21.10");
    EXPECT_EQ(r->URL, fake.base() + "/b.jar");
    EXPECT_EQ(r->SHA256, "");
    EXPECT_EQ(r->SHA1, "");
  }
  EXPECT_EQ(errorOf(paperBuild("1.22")), "für Paper 1.22 gibt es noch keinen stabilen Build");
  // A chosen version goes straight to its builds, listed or not.
  EXPECT_EQ(errorOf(resolveDownload("paper", "1.19")), fake.base() + "/v3/projects/paper/versions/1.19/builds antwortet mit 404");
}

TEST_F(Catalogue, PaperLatestWithoutAnyStableBuild) {
  // The builds of all four built-in families fail with different statuses; the walk passes over
  // each failure and ends with the generic no-stable-version error instead of the first status
  // error.
  FakeCatalogue fake({"--fail", "/v3/projects/paper/versions/1.21.10/builds=503", "--fail",
                      "/v3/projects/paper/versions/1.21.8/builds=500", "--fail",
                      "/v3/projects/paper/versions/1.21.4/builds=404", "--fail",
                      "/v3/projects/paper/versions/1.20.6/builds=404"});
  ScopedEnv url("PANEL_PAPER_URL", fake.base());
  EXPECT_EQ(errorOf(paperDownload("latest")), "keine stabile Paper-Version gefunden");
}

// The fake lives in the inner block, so it is gone before its request log is read; every logged
// line must contain a space followed by net::UserAgent(), and at least one request must have been
// logged.
TEST_F(Catalogue, BuiltInAnswersAndUserAgent) {
  std::string log = (fs::temp_directory_path() / ("catalogue-log-" + std::to_string(getpid()))).string();
  {
    FakeCatalogue fake({"--log", log});
    ScopedEnv p("PANEL_PAPER_URL", fake.base());
    ScopedEnv m("PANEL_MOJANG_URL", fake.base());
    auto pv = versions("paper");
    ASSERT_TRUE(pv) << errorOf(pv);
    EXPECT_EQ(*pv, (strings{"1.21.10", "1.21.8", "1.21.4", "1.20.6"}));
    auto pd = resolveDownload("paper", "latest");
    ASSERT_TRUE(pd) << errorOf(pd);
    EXPECT_EQ(pd->Version, "1.21.10");  // the ALPHA build before it is skipped
    EXPECT_EQ(pd->URL, fake.base() + "/files/server.jar");
    // A Paper download carries a SHA-256 of 64 hex characters, while the vanilla one below carries
    // only a SHA-1 of 40.
    EXPECT_EQ(pd->SHA256.size(), 64u);

    auto vv = versions("vanilla");
    ASSERT_TRUE(vv) << errorOf(vv);
    EXPECT_EQ(*vv, (strings{"1.21.10", "1.21.8", "1.20.6"}));  // releases only
    auto vd = resolveDownload("vanilla", "latest");
    ASSERT_TRUE(vd) << errorOf(vd);
    EXPECT_EQ(vd->Version, "1.21.10");
    EXPECT_EQ(vd->URL, fake.base() + "/files/server.jar");
    EXPECT_EQ(vd->SHA256, "");
    EXPECT_EQ(vd->SHA1.size(), 40u);
    EXPECT_EQ(errorOf(resolveDownload("vanilla", "1.99")), "Minecraft-Version 1.99 nicht gefunden");
    EXPECT_EQ(errorOf(resolveDownload("bedrock", "1.21.10")), "unbekanntes Spiel");
    // Game names are matched exactly, so a capitalised name is unknown.
    EXPECT_EQ(errorOf(versions("Paper")), "unbekanntes Spiel");
  }
  std::ifstream f(log);
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    EXPECT_NE(line.find(" " + net::UserAgent()), std::string::npos) << line;
  }
  EXPECT_GT(n, 0);
  EXPECT_EQ(net::UserAgent().rfind("redazedivu/0.10.2 (", 0), 0u);
  fs::remove(log);
}

// Eight threads make five calls each, odd threads for Paper and even ones for vanilla; all 40 must
// succeed with 1.21.10.
TEST_F(Catalogue, SharedClientFromManyThreads) {
  FakeCatalogue fake;
  ScopedEnv p("PANEL_PAPER_URL", fake.base());
  ScopedEnv m("PANEL_MOJANG_URL", fake.base());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = resolveDownload(t % 2 ? "paper" : "vanilla", "latest");
        if (r && r->Version == "1.21.10") ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(Catalogue, VanillaRecordWithoutServerDownload) {
  answerDir d;
  // The manifest names 1.2.5 as latest release, and its package holds only a client download, so
  // the empty version (latest) must fail for lack of a server download.
  d.put("mc/game/version_manifest_v2.json",
        R"({"latest":{"release":"1.2.5"},"versions":[{"id":"1.2.5","type":"release","url":"{{BASE}}/p/1.2.5.json"},
            {"id":"1.0","type":"old_beta","url":"not a url"}]})");
  d.put("p/1.2.5.json", R"({"downloads":{"client":{"url":"{{BASE}}/client.jar"}}})");
  FakeCatalogue fake({"--dir", d.str()});
  ScopedEnv m("PANEL_MOJANG_URL", fake.base());
  EXPECT_EQ(errorOf(resolveDownload("vanilla", "")), "für 1.2.5 gibt es keinen Server-Download");
  EXPECT_FALSE(resolveDownload("vanilla", "1.0"));  // an unusable address fails the step
}

TEST_F(Catalogue, TransportAndStatusErrors) {
  {
    // The status errors name the full requested address and the status code.
    FakeCatalogue fake({"--fail", "/v3/projects/paper=503", "--fail", "/mc/game/version_manifest_v2.json=404"});
    ScopedEnv p("PANEL_PAPER_URL", fake.base());
    ScopedEnv m("PANEL_MOJANG_URL", fake.base());
    EXPECT_EQ(errorOf(versions("paper")), fake.base() + "/v3/projects/paper antwortet mit 503");
    EXPECT_EQ(errorOf(resolveDownload("vanilla", "1.21.10")),
              fake.base() + "/mc/game/version_manifest_v2.json antwortet mit 404");
    // An answer above the read limit is cut and then fails to decode; it is
    // not mistaken for an unreachable server.
    json::Value v;
    // The generated answer is larger than the read limit; the cut text must fail as bad data, not
    // as an unreachable server.
    auto st = getJSON(fake.base() + "/gen/9000000", &v);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text.find("Download-Server nicht erreichbar"), std::string::npos) << st.error().text;
  }
  // The port of a fake that has already been destroyed, so nothing listens there and the request
  // must fail at connect time.
  int closed_port;
  {
    FakeCatalogue gone;
    closed_port = gone.port();
  }
  ScopedEnv p("PANEL_PAPER_URL", "http://127.0.0.1:" + std::to_string(closed_port));
  auto r = versions("paper");
  EXPECT_EQ(errorOf(r).rfind("Download-Server nicht erreichbar: ", 0), 0u) << errorOf(r);
  // A file address is refused with the same unreachable-server prefix as a closed port.
  ScopedEnv bad("PANEL_PAPER_URL", "file:///etc");
  EXPECT_EQ(errorOf(versions("paper")).rfind("Download-Server nicht erreichbar: ", 0), 0u);
}

TEST_F(Catalogue, TestModeAsksNobody) {
  // Port 1 has no server, so any real request would fail; the fixed answers prove none is made.
  ScopedEnv p("PANEL_PAPER_URL", "http://127.0.0.1:1");
  const strings fixed{"1.21.10", "1.21.8", "1.21.4", "1.20.6"};
  // In test mode every game, bedrock included, gets the same fixed list.
  for (const char* game : {"paper", "vanilla", "bedrock"}) {
    auto v = versionsAction(true, std::string(R"({"game":")") + game + R"("})");
    ASSERT_TRUE(v) << errorOf(v);
    EXPECT_EQ(*v, fixed);
  }
  auto r = SampleDownload("latest");
  EXPECT_EQ(r.Version, "1.21.10");
  EXPECT_TRUE(r.URL.ends_with(".invalid/server.jar"));
  EXPECT_EQ(r.SHA256 + r.SHA1, "");
  EXPECT_EQ(SampleDownload("1.20.6").Version, "1.20.6");
}

TEST_F(Catalogue, VersionsAction) {
  auto v = versionsAction(true, R"({"game":"vanilla"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 4u);
  // Malformed parameters fail on decoding; with test mode off, empty parameters get past decoding
  // and fail on the missing game.
  EXPECT_EQ(errorOf(versionsAction(true, "{nope")), "ungültige Parameter");
  EXPECT_EQ(errorOf(versionsAction(false, "")), "unbekanntes Spiel");
}

}  // namespace
}  // namespace panel::game::agent

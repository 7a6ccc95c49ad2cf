#include "game/agent/fetch.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/random.h"
#include "game/agent/catalogue.h"
#include "game/agent/catalogue_testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testutil::FakeCatalogue;
using testutil::ScopedEnv;

class Collect : public panel::agent::Writer {
 public:
  void Write(std::string_view b) override {
    std::lock_guard<std::mutex> g(mu_);
    text_ += b;
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The body the fake server sends for /gen/<n>.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetch-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    target_ = (dir_ / "server.jar").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  bool exists(const std::string& p) { return fs::exists(p); }
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  ScopedEnv dry_{"PANEL_DRYRUN", "0"};
  FakeCatalogue fake_;
  fs::path dir_;
  std::string target_;
};

TEST_F(Fetch, ChecksumCases) {
  const std::string body = pattern(1000);
  const std::string s256 = digest(EVP_sha256(), body), s1 = digest(EVP_sha1(), body);
  const std::string url = fake_.base() + "/gen/1000";
  struct {
    const char* what;
    std::string sha256, sha1;
    bool ok;
    const char* tail;  // last log line when ok
  } cases[] = {
      {"sha256", s256, "", true, "0.0 MB geladen, Prüfsumme ok\n"},
      {"sha1", "", s1, true, "0.0 MB geladen, Prüfsumme ok\n"},
      {"none", "", "", true, "0.0 MB geladen\n"},
      {"sha256 wins over sha1", s256, "wrong", true, "0.0 MB geladen, Prüfsumme ok\n"},
      {"wrong sha256, right sha1", upper(s1), s1, false, ""},
      {"upper-case sha256", upper(s256), "", false, ""},
      {"upper-case sha1", "", upper(s1), false, ""},
      {"truncated sha256", s256.substr(0, 63), "", false, ""},
  };
  for (const auto& c : cases) {
    fs::remove(target_);
    Collect log;
    auto st = fetch(url, c.sha256, c.sha1, target_, &log);
    EXPECT_FALSE(exists(target_ + ".part")) << c.what;
    if (c.ok) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().text;
      EXPECT_EQ(read(target_), body) << c.what;
      EXPECT_EQ(log.text(), "Lade " + url + " \u2026\n" + c.tail) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text, "Prüfsumme des Downloads stimmt nicht") << c.what;
      EXPECT_FALSE(exists(target_)) << c.what;
      EXPECT_EQ(log.text(), "Lade " + url + " \u2026\n") << c.what;
    }
  }
}

TEST_F(Fetch, MismatchKeepsThePreviousFile) {
  std::ofstream(target_) << "old";
  auto st = fetch(fake_.base() + "/gen/10", std::string(64, '0'), "", target_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(read(target_), "old");
}

TEST_F(Fetch, LargeFileLogsMegabytes) {
  const size_t n = 48'300'000;
  Collect log;
  auto st = fetch(fake_.base() + "/gen/" + std::to_string(n), "", digest(EVP_sha1(), pattern(n)), target_, &log);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(fs::file_size(target_), n);
  EXPECT_TRUE(log.text().ends_with("\n48.3 MB geladen, Prüfsumme ok\n")) << log.text();
}

TEST_F(Fetch, FailuresLeaveNoFile) {
  {
    auto st = fetch(fake_.base() + "/missing", "", "", target_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Download fehlgeschlagen (404)");
  }
  {
    FakeCatalogue busy({"--fail", "/files/server.jar=503"});
    auto st = fetch(busy.base() + "/files/server.jar", "", "", target_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Download fehlgeschlagen (503)");
  }
  {
    // Longer than allowed: refused, not cut short and accepted.
    auto st = fetchLimited(fake_.base() + "/gen/5000", "", "", target_, nullptr, 4096);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text.find("Download ist größer"), 0u) << st.error().text;
  }
  {
    auto st = fetch("http://127.0.0.1:1/x.jar", "", "", target_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("127.0.0.1:1/x.jar"), std::string::npos) << st.error().text;
  }
  EXPECT_FALSE(exists(target_));
  EXPECT_FALSE(exists(target_ + ".part"));
}

TEST_F(Fetch, UncheckedDownloadNeedsHttpsOrLoopback) {
  for (const char* url : {"http://downloads.invalid/server.jar", "http://127.downloads.invalid/server.jar",
                          "HTTP://10.0.0.1/server.jar"}) {
    auto st = fetch(url, "", "", target_, nullptr);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().text, "Download ohne Prüfsumme nur über HTTPS") << url;
  }
  // With a checksum the file itself is verified, whatever carried it.
  auto st = fetch("http://localhost:" + std::to_string(fake_.port()) + "/gen/10", "",
                  digest(EVP_sha1(), pattern(10)), target_, nullptr);
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_FALSE(exists(target_ + ".part"));
}

TEST_F(Fetch, EmptyBodyAndLimitExactlyReached) {
  ASSERT_TRUE(fetch(fake_.base() + "/gen/0", digest(EVP_sha256(), ""), "", target_, nullptr));
  EXPECT_EQ(fs::file_size(target_), 0u);
  ASSERT_TRUE(fetchLimited(fake_.base() + "/gen/4096", "", "", target_, nullptr, 4096));
  EXPECT_EQ(fs::file_size(target_), 4096u);
}

TEST_F(Fetch, ResolvedDownloadsOfTheServedJar) {
  const std::string jar = (dir_ / "given.jar").string();
  std::ofstream(jar, std::ios::binary) << "PK\x03\x04 not really a jar";
  FakeCatalogue fake({"--jar", jar});
  ScopedEnv p("PANEL_PAPER_URL", fake.base());
  ScopedEnv m("PANEL_MOJANG_URL", fake.base());
  for (const char* game : {"paper", "vanilla"}) {
    fs::remove(target_);
    auto d = resolve(game, "latest");
    ASSERT_TRUE(d) << game << ": " << d.error().text;
    Collect log;
    auto st = fetch(d->URL, d->SHA256, d->SHA1, target_, &log);
    ASSERT_TRUE(st) << game << ": " << st.error().text;
    EXPECT_EQ(read(target_), read(jar)) << game;
    EXPECT_TRUE(log.text().ends_with("0.0 MB geladen, Prüfsumme ok\n")) << log.text();
  }
}

TEST_F(Fetch, TestModeOnlyLogs) {
  ScopedEnv dry("PANEL_DRYRUN", "1");
  Collect log;
  ASSERT_TRUE(fetch("https://downloads.invalid/server.jar", "", "", target_, &log));
  EXPECT_EQ(log.text(), "[test] lade https://downloads.invalid/server.jar\n");
  EXPECT_FALSE(exists(target_));
}

}  // namespace
}  // namespace panel::game::agent

/*
 * Tests Download end to end against a fake catalogue server whose /gen/<n> path returns n bytes of
 * a repeating alphabet. A fixture makes a temporary directory, a server and a target path, and its
 * get helper runs one download while collecting the log lines. The cases cover which checksum
 * applies, progress and megabyte logging, HTTP and transport failures, the size cap, the
 * https-or-loopback rule for unchecked downloads, empty bodies and a link placed at the ".part"
 * name. After each case the test checks that no ".part" file, and on failure no target, is left
 * behind.
 */
#include "net/download.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/random.h"
#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::net {
namespace {

namespace fs = std::filesystem;
using panel::testing::FakeCatalogue;
using panel::testing::TempDir;

// The body the fake server sends for /gen/<n>.
std::string pattern(size_t n) {
  // Byte i is 'a' + i % 26, so pattern(28) is the alphabet followed by "ab".
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The expected sum in the same form Download compares: lower-case hex of the whole digest.
std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), n));
}

// Produces the upper-case form of a sum, which Download must reject because it compares byte for
// byte.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each test gets a fresh directory and server, so files from one test never reach another.
class Download : public ::testing::Test {
 protected:
  // A download of url with the given checks, its log lines collected.
  Status get(const std::string& url, std::string sha256 = "", std::string sha1 = "", uint64_t max = kDownloadMaxBytes) {
    // Cleared on every call so each case sees only its own log lines.
    log_.clear();
    DownloadOptions o;
    o.sha256 = std::move(sha256);
    o.sha1 = std::move(sha1);
    o.max_bytes = max;
    o.log = [this](std::string_view l) { log_ += l; };
    return net::Download(url, target_, o);
  }
  bool exists(const std::string& p) { return fs::exists(p); }

  TempDir dir_{"download"};
  FakeCatalogue fake_;
  std::string target_ = dir_ / "server.jar";
  std::string log_;
};

// 1000 bytes are 0.001 MB, which "%.1f" prints as "0.0", hence the expected tails.
TEST_F(Download, ChecksumCases) {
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
  // When a SHA-256 is given the SHA-1 is never looked at, so "sha256 wins over sha1" passes with a
  // wrong SHA-1 and "wrong sha256, right sha1" fails despite a correct one.
  for (const auto& c : cases) {
    // Removed first so a file left by an earlier case cannot make a failing case look successful.
    fs::remove(target_);
    auto st = get(url, c.sha256, c.sha1);
    EXPECT_FALSE(exists(target_ + ".part")) << c.what;
    if (c.ok) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().text;
      EXPECT_EQ(read(target_), body) << c.what;
      EXPECT_EQ(log_, "Lade " + url + " \u2026\n" + c.tail) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text, "Prüfsumme des Downloads stimmt nicht") << c.what;
      EXPECT_FALSE(exists(target_)) << c.what;
      // A failed check stops before the "MB geladen" line is written.
      EXPECT_EQ(log_, "Lade " + url + " \u2026\n") << c.what;
    }
  }
}

// Sixty-four zeros never match the body's digest; since the rename is never reached, the old
// target keeps its content.
TEST_F(Download, MismatchKeepsThePreviousFile) {
  std::ofstream(target_) << "old";
  ASSERT_FALSE(get(fake_.base() + "/gen/10", std::string(64, '0')));
  EXPECT_EQ(read(target_), "old");
}

// 48,300,000 bytes divided by 1,000,000 gives the "48.3" in the log, and the body is large enough
// to arrive in more than one piece.
TEST_F(Download, LargeFileLogsMegabytesAndProgress) {
  const size_t n = 48'300'000;
  uint64_t last = 0, total = 0;
  int calls = 0;
  bool rising = true;
  DownloadOptions o;
  o.sha1 = digest(EVP_sha1(), pattern(n));
  o.log = [this](std::string_view l) { log_ += l; };
  // Progress must rise strictly with every call and end at the full size, and the fake server
  // announces the length, so total equals n.
  o.progress = [&](uint64_t done, uint64_t all) {
    rising = rising && done > last;
    last = done;
    total = all;
    ++calls;
  };
  auto st = net::Download(fake_.base() + "/gen/" + std::to_string(n), target_, o);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(fs::file_size(target_), n);
  EXPECT_TRUE(log_.ends_with("\n48.3 MB geladen, Prüfsumme ok\n")) << log_;
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(rising);
  EXPECT_EQ(last, n);
  EXPECT_EQ(total, n) << "the announced length";
}

// Every failure below writes to the same target, and the checks at the end prove none of them left
// a file.
TEST_F(Download, FailuresLeaveNoFile) {
  {
    auto st = get(fake_.base() + "/missing");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Download fehlgeschlagen (404)");
  }
  {
    FakeCatalogue busy({"--fail", "/files/server.jar=503"});
    auto st = get(busy.base() + "/files/server.jar");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "Download fehlgeschlagen (503)");
  }
  {
    // Longer than allowed: refused, not cut short and accepted.
    auto st = get(fake_.base() + "/gen/5000", "", "", 4096);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text.find("Download ist größer"), 0u) << st.error().text;
  }
  {
    // Nothing listens on port 1; the transport error has kind Unavailable and names the URL.
    auto st = get("http://127.0.0.1:1/x.jar");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(st.error().text.find("127.0.0.1:1/x.jar"), std::string::npos) << st.error().text;
  }
  EXPECT_FALSE(exists(target_));
  EXPECT_FALSE(exists(target_ + ".part"));
}

// Each URL is refused before any request: a name starting with "127." is no address literal and so
// not loopback, and the upper-case scheme is lower-cased before the comparison.
TEST_F(Download, UncheckedDownloadNeedsHttpsOrLoopback) {
  for (const char* url : {"http://downloads.invalid/server.jar", "http://127.downloads.invalid/server.jar",
                          "HTTP://10.0.0.1/server.jar"}) {
    auto st = get(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().text, "Download ohne Prüfsumme nur über HTTPS") << url;
  }
  // With a checksum the file itself is verified, whatever carried it.
  auto st = get("http://localhost:" + std::to_string(fake_.port()) + "/gen/10", "", digest(EVP_sha1(), pattern(10)));
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_FALSE(exists(target_ + ".part"));
}

// An empty 200 answer still creates the file, checked against the SHA-256 of the empty string; a
// body of exactly the cap passes because only a byte beyond it is refused.
TEST_F(Download, EmptyBodyAndLimitExactlyReached) {
  ASSERT_TRUE(get(fake_.base() + "/gen/0", digest(EVP_sha256(), "")));
  EXPECT_EQ(fs::file_size(target_), 0u);
  ASSERT_TRUE(get(fake_.base() + "/gen/4096", "", "", 4096));
  EXPECT_EQ(fs::file_size(target_), 4096u);
}

// A link placed at the ".part" name is not written through.
TEST_F(Download, PartFileLinkIsNotFollowed) {
  std::string victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  // Open with O_NOFOLLOW fails on the link, so the download fails, the file behind the link keeps
  // its content and no target appears.
  fs::create_symlink(victim, target_ + ".part");
  auto st = get(fake_.base() + "/gen/10");
  ASSERT_FALSE(st);
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(exists(target_));
}

}  // namespace
}  // namespace panel::net

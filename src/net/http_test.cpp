#include "net/http.h"

#include <gtest/gtest.h>

#include "support/fake_catalogue.h"

namespace panel::net {
namespace {

using panel::testing::FakeCatalogue;

TEST(Get, AnswersStatusesAndCaps) {
  FakeCatalogue fake({"--fail", "/busy=503"});
  auto r = Get(fake.base() + "/gen/10");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abcdefghij");
  EXPECT_FALSE(r->truncated);

  r = Get(fake.base() + "/busy");
  ASSERT_TRUE(r) << "an answer of any status is no transport error";
  EXPECT_EQ(r->status, 503);

  r = Get(fake.base() + "/gen/5000", {.max_bytes = 100});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 100u);
  EXPECT_TRUE(r->truncated);
}

TEST(Get, NoAnswerIsUnavailable) {
  int port;
  {
    FakeCatalogue gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = Get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(r.error().text.rfind("Get \"" + url + "\": ", 0), 0u) << r.error().text;
  EXPECT_FALSE(Get("file:///etc/passwd")) << "only http and https";
}

TEST(Get, HeaderWithLineBreakIsRefused) {
  auto r = Get("http://127.0.0.1:1/", {.headers = {"X-Key: a\r\nX-Evil: 1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ungültige Kopfzeile");
}

TEST(LoopbackHost, Forms) {
  for (const char* h : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) EXPECT_TRUE(LoopbackHost(h)) << h;
  for (const char* h : {"10.0.0.1", "127.example.com", "localhost.example", "::2", ""})
    EXPECT_FALSE(LoopbackHost(h)) << h;
}

}  // namespace
}  // namespace panel::net

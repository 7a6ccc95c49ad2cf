/*
 * Checks that the Go-style helpers produce the expected results: Quote's escaping of quotes,
 * controls and invalid bytes, which inputs SplitHostPort accepts or rejects, and the path and
 * trimming helpers.
 */
#include "core/goutil.h"

#include <gtest/gtest.h>

namespace panel::go {
namespace {

TEST(GoUtil, Quote) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote("ä\x01\xff"), "\"ä\\x01\\xff\"");
}

TEST(GoUtil, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool ok;
  } cases[] = {{":9443", "", "9443", true},          {"127.0.0.1:9000", "127.0.0.1", "9000", true},
               {"[::1]:80", "::1", "80", true},      {"host", "", "", false},
               {"::1:80", "", "", false},            {"[::1]", "", "", false}};
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // ASSERT stops the test on a wrong verdict, so host and port are compared only for inputs that
    // should parse.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(GoUtil, Paths) {
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("../x/.."), "..");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(JoinPath({"/run/x/", "agent.sock"}), "/run/x/agent.sock");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(TrimSpace(" \t x y \n"), "x y");
}

}  // namespace
}  // namespace panel::go

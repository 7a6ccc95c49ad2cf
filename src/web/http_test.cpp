/*
 * Tests the web panel's transport-neutral pieces: the Router's matching of method and path
 * patterns, Request's header, cookie and query accessors, Response's header setters,
 * RedirectTarget, the header checks and ClientAddressKey. Most tests are tables of cases run in a
 * loop, with SCOPED_TRACE or a streamed message naming the failing input. The Router tests share
 * makeRouter, whose handlers write a tag into the body, so calling the matched handler shows which
 * route won.
 */
#include "web/http.h"

#include <gtest/gtest.h>

namespace panel::web {
namespace {

// Each route's handler writes its own name, so a match can be identified.
Router makeRouter(bool with_fallback) {
  Router r;
  auto tag = [](std::string name) {
    return [name](Request&, Response& res) { res.body = name; };
  };
  r.Handle("GET /api/me", tag("me"));
  r.Handle("POST /api/login", tag("login"), Exec::Pool);
  r.Handle("GET /api/jobs/{id}", tag("job"), Exec::Inline);
  // Registered after "{id}", yet the case table expects this literal to win for
  // "/api/jobs/active", so matching cannot simply take the first route that fits.
  r.Handle("GET /api/jobs/active", tag("jobs-active"));
  r.Handle("DELETE /api/game/servers/{id}", tag("srv-del"));
  r.Handle("POST /api/game/servers/{id}/{action}", tag("srv-act"));
  r.Handle("GET /api/files/{path...}", tag("files"));
  // Without the fallback, the second test can see that an unknown path yields neither a handler
  // nor a 405.
  if (with_fallback) r.Fallback(tag("static"));
  return r;
}

TEST(Router, MatchesMethodPathAndNamedSegments) {
  struct Case {
    std::string method, path;
    std::string want;  // handler tag, "405" or "" (nothing)
    std::string allow;
    std::map<std::string, std::string> params;
  };
  // "GET /api/login" reaches the fallback rather than a 405, because the fallback answers any GET;
  // for the same reason "DELETE /api/login" lists "GET, HEAD, POST" in Allow, sorted.
  const std::vector<Case> cases = {
      {"GET", "/api/me", "me", "", {}},
      {"HEAD", "/api/me", "me", "", {}},
      {"GET", "/api/jobs/abc", "job", "", {{"id", "abc"}}},
      {"GET", "/api/jobs/active", "jobs-active", "", {}},  // literal beats {id}
      {"POST", "/api/game/servers/a1b2c3/start", "srv-act", "", {{"id", "a1b2c3"}, {"action", "start"}}},
      {"GET", "/api/files/a/b/c.txt", "files", "", {{"path", "a/b/c.txt"}}},
      {"GET", "/api/files/", "files", "", {{"path", ""}}},
      {"GET", "/api/files", "static", "", {}},
      // Paths the API does not know are the application's own (client-side) paths.
      {"GET", "/servers/abc", "static", "", {}},
      {"GET", "/api/unknown", "static", "", {}},
      {"GET", "/api/login", "static", "", {}},
      {"GET", "/api/jobs/", "static", "", {}},  // {id} needs a non-empty segment
      {"HEAD", "/", "static", "", {}},
      // A path known only for other methods.
      {"POST", "/api/me", "405", "GET, HEAD", {}},
      {"DELETE", "/api/login", "405", "GET, HEAD, POST", {}},
      {"PUT", "/api/game/servers/x", "405", "DELETE, GET, HEAD", {}},
  };
  Router router = makeRouter(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Router::Match m = router.Find(req);
    // A 405 match carries no handler, only the Allow value.
    if (c.want == "405") {
      EXPECT_TRUE(m.method_not_allowed);
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_EQ(m.allow, c.allow);
      continue;
    }
    ASSERT_NE(m.handler, nullptr);
    EXPECT_FALSE(m.method_not_allowed);
    Response res;
    (*m.handler)(req, res);
    EXPECT_EQ(res.body, c.want);
    // params must match exactly, so a route without named segments must leave the map empty.
    EXPECT_EQ(req.params, c.params);
  }
}

TEST(Router, ReportsExecutionPlaceAndUnknownPathsWithoutFallback) {
  Router router = makeRouter(false);
  Request req;
  req.method = "POST";
  req.path = "/api/login";
  // Handle defaults to Exec::Pool; "/api/jobs/{id}" was registered Inline.
  EXPECT_EQ(router.Find(req).exec, Exec::Pool);
  req.method = "GET";
  req.path = "/api/jobs/7";
  EXPECT_EQ(router.Find(req).exec, Exec::Inline);

  req.path = "/nowhere";
  Router::Match m = router.Find(req);
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_FALSE(m.method_not_allowed);
  // Without a fallback, Allow still has "GET, HEAD", since a GET route also answers HEAD.
  req.method = "PATCH";
  req.path = "/api/me";
  m = router.Find(req);
  EXPECT_TRUE(m.method_not_allowed);
  EXPECT_EQ(m.allow, "GET, HEAD");
}

TEST(Request, HeadersCookiesAndQueryValues) {
  Request req;
  req.headers.emplace("content-TYPE", "application/json");
  // Two Cookie headers with "session" in both: the expected "tok en" shows the first header is
  // searched first and its quotes are stripped.
  req.headers.emplace("Cookie", "a=1; session=\"tok en\"");
  req.headers.emplace("cookie", "session=later; b=2");
  // '+' decodes to a space and "%2F" to "/"; the first "q" wins; "flag" without "=" reads as "";
  // the invalid escape "%zz" is kept as sent.
  req.query = "q=a+b%2Fc&empty=&q=second&flag&bad=%zz";
  req.params["id"] = "x1";

  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Missing"), "");
  EXPECT_EQ(req.Cookie("session"), "tok en");  // the first one, quotes removed
  EXPECT_EQ(req.Cookie("b"), "2");
  EXPECT_EQ(req.Cookie("sess"), "");
  EXPECT_EQ(req.QueryValue("q"), "a b/c");
  EXPECT_EQ(req.QueryValue("empty"), "");
  EXPECT_EQ(req.QueryValue("flag"), "");
  EXPECT_EQ(req.QueryValue("bad"), "%zz");
  EXPECT_EQ(req.QueryValue("none"), "");
  EXPECT_EQ(req.PathValue("id"), "x1");
  EXPECT_EQ(req.PathValue("other"), "");
}

TEST(Response, SetReplacesAnyCaseAndAddAppends) {
  Response res;
  res.Set("Content-Type", "text/plain");
  // Replaces the first header despite the different case, so with the two Set-Cookie headers there
  // are 3 in all, and Get returns the first cookie.
  res.Set("content-type", "application/json");
  res.Add("Set-Cookie", "a=1");
  res.Add("Set-Cookie", "b=2");
  EXPECT_EQ(res.Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(res.headers.size(), 3u);
  EXPECT_EQ(res.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(res.Get("X-None"), "");
}

TEST(Redirect, TargetIsEscapedAndStaysOnSite) {
  struct Case {
    std::string path, query, want;
  };
  const std::vector<Case> cases = {
      {"/a/b", "", "/a/b"},
      {"/x/\r\nSet-Cookie: s=evil; Path=/", "", "/x/%0D%0ASet-Cookie:%20s=evil;%20Path=/"},
      {"/\\evil.example/", "", "/%5Cevil.example/"},
      {"//evil.example", "", "/evil.example"},
      {"///evil.example", "", "/evil.example"},
      {"evil.example", "", "/evil.example"},
      {"/100%/\x7f\x01\xc3\xa4 #?", "", "/100%25/%7F%01%C3%A4%20%23%3F"},
      {"/a", "q=%0d%0a&r=a b\r\n#", "/a?q=%0d%0a&r=a%20b%0D%0A%23"},
      {"/a", "x=/?:@", "/a?x=/?:@"},
  };
  for (const Case& c : cases) {
    std::string got = RedirectTarget(c.path, c.query);
    EXPECT_EQ(got, c.want) << c.path;
    // Every target must also pass ValidHeaderValue, since it is written as a Location header.
    EXPECT_TRUE(ValidHeaderValue(got)) << c.path;
  }
}

TEST(Response, HeaderNamesAndValuesThatCouldSplitAResponseAreInvalid) {
  EXPECT_TRUE(ValidHeaderName("Set-Cookie"));
  EXPECT_TRUE(ValidHeaderValue("a=b; Path=/\twith tab"));
  EXPECT_TRUE(ValidHeaderValue("\xc3\xa4"));
  for (std::string v : {std::string("a\r\nX: y"), std::string("a\n"), std::string("a\r"), std::string("a\0b", 3),
                        std::string("\x7f"), std::string(kMaxHeaderValue, 'a')}) {
    EXPECT_FALSE(ValidHeaderValue(v)) << v.substr(0, 20);
  }
  // The name limit is 256 bytes, so 257 fails.
  for (std::string n : std::vector<std::string>{"", "X A", "X:A", "X\r\nA", std::string(257, 'a')}) {
    EXPECT_FALSE(ValidHeaderName(n)) << n;
  }
}

TEST(ClientAddressKey, IPv6ByItsSlash64AndLoopbackAsOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "127.0.0.0/8"},
      {"127.0.0.1", "127.0.0.0/8"},
      {"127.45.6.7", "127.0.0.0/8"},
      {"::ffff:127.9.9.9", "127.0.0.0/8"},
      {"128.0.0.1", "128.0.0.1"},
      {"126.255.255.255", "126.255.255.255"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // not a plain address: kept whole
      {"not-an-address", "not-an-address"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientAddressKey(in), want) << in;
}

}  // namespace
}  // namespace panel::web

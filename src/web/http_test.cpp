#include "web/http.h"

#include <gtest/gtest.h>

namespace panel::web {
namespace {

// Each route's handler writes its own name, so a match can be identified.
Router MakeRouter(bool with_fallback) {
  Router r;
  auto tag = [](std::string name) {
    return [name](Request&, Response& res) { res.body = name; };
  };
  r.Handle("GET /api/me", tag("me"));
  r.Handle("POST /api/login", tag("login"), Exec::Pool);
  r.Handle("GET /api/jobs/{id}", tag("job"), Exec::Inline);
  r.Handle("GET /api/jobs/active", tag("jobs-active"));
  r.Handle("DELETE /api/game/servers/{id}", tag("srv-del"));
  r.Handle("POST /api/game/servers/{id}/{action}", tag("srv-act"));
  r.Handle("GET /api/files/{path...}", tag("files"));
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
  Router router = MakeRouter(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Router::Match m = router.Find(req);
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
    EXPECT_EQ(req.params, c.params);
  }
}

TEST(Router, ReportsExecutionPlaceAndUnknownPathsWithoutFallback) {
  Router router = MakeRouter(false);
  Request req;
  req.method = "POST";
  req.path = "/api/login";
  EXPECT_EQ(router.Find(req).exec, Exec::Pool);
  req.method = "GET";
  req.path = "/api/jobs/7";
  EXPECT_EQ(router.Find(req).exec, Exec::Inline);

  req.path = "/nowhere";
  Router::Match m = router.Find(req);
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_FALSE(m.method_not_allowed);
  req.method = "PATCH";
  req.path = "/api/me";
  m = router.Find(req);
  EXPECT_TRUE(m.method_not_allowed);
  EXPECT_EQ(m.allow, "GET, HEAD");
}

TEST(Request, HeadersCookiesAndQueryValues) {
  Request req;
  req.headers.emplace("content-TYPE", "application/json");
  req.headers.emplace("Cookie", "a=1; session=\"tok en\"");
  req.headers.emplace("cookie", "session=later; b=2");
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
  res.Set("content-type", "application/json");
  res.Add("Set-Cookie", "a=1");
  res.Add("Set-Cookie", "b=2");
  EXPECT_EQ(res.Get("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(res.headers.size(), 3u);
  EXPECT_EQ(res.Get("Set-Cookie"), "a=1");
  EXPECT_EQ(res.Get("X-None"), "");
}

}  // namespace
}  // namespace panel::web

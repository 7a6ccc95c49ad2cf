/*
 * Tests the web server through in-process calls with a fake clock and a temporary store. The first
 * test covers the session check's refusals in order and the exact end of a session. The second
 * covers the core routes that relay a scripted agent, including one that is unreachable. The third
 * covers how error kinds map to HTTP statuses for each kind of operation.
 */
#include "web/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_agent.h"
#include "support/testutil.h"
#include "web/routes_core.h"

namespace panel::web {
namespace {

// The session check on an in-process server with a fake clock: the order of
// its refusals and the exact end of a session.
TEST(Auth, RefusalsInOrderAndTheSessionsEnd) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/webapi-auth-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Time now = Time::UnixUTC(1'700'000'000);
  // The clock reads now by reference, so assigning now moves the server's time.
  Clock clock = [&now] { return now; };
  auto st = store::Store::Open(dir, clock);
  ASSERT_TRUE(st) << st.error().text;
  Server s(std::move(*st), Product{}, clock);
  // Only SessionKey(token) is stored; the cookie carries the token itself.
  const std::string token(64, 'd');
  ASSERT_TRUE(s.Store().Update([&](store::Data& d) -> Status {
    // The cases below show the end is exclusive and 12 hours away: 12 h − 1 s passes, exactly 12 h
    // fails.
    d.Sessions[SessionKey(token)] = {"erika", now.Add(kSessionTTL)};
    // SetPassword's status becomes the update's result, so a failure stops the test.
    return d.SetPassword("erika", "admin", "ein-langes-passwort");
  }));

  std::string seen;
  // A 204 with seen set to "erika" proves that the check let the request through and attached the
  // user.
  Handler h = s.Auth([&](Request& r, Response& w) {
    seen = CurrentUser(r);
    w.status = 204;
  });
  // Table order shows the check order: the header is checked first (403 even with a valid cookie),
  // then a missing cookie, then an unknown token.
  struct {
    const char* name;
    const char* method;
    bool header;
    std::string cookie;
    std::chrono::seconds later;
    int status;
    const char* error;
  } cases[] = {
      {"POST without header, valid cookie", "POST", false, token, {}, 403, "Anfrage abgelehnt"},
      {"POST without header or cookie", "POST", false, "", {}, 403, "Anfrage abgelehnt"},
      {"GET without cookie", "GET", false, "", {}, 401, "nicht angemeldet"},
      {"unknown token", "GET", false, std::string(64, 'e'), {}, 401, "Sitzung abgelaufen"},
      {"GET without header", "GET", false, token, {}, 204, nullptr},
      {"POST with header", "POST", true, token, {}, 204, nullptr},
      {"one second before the end", "GET", false, token, std::chrono::hours(12) - std::chrono::seconds(1), 204, nullptr},
      {"at the end", "GET", false, token, std::chrono::hours(12), 401, "Sitzung abgelaufen"},
      {"12 h and 1 s later", "GET", false, token, std::chrono::hours(12) + std::chrono::seconds(1), 401,
       "Sitzung abgelaufen"},
  };
  // Each case sets now from start, so the result does not depend on the previous case.
  const Time start = now;
  for (const auto& c : cases) {
    now = start.Add(c.later);
    seen.clear();
    Request r;
    r.method = c.method;
    if (c.header) r.headers.emplace("X-Requested-With", "panel");
    // Another cookie comes first, so the session cookie must be found among several.
    if (!c.cookie.empty()) r.headers.emplace("Cookie", "other=1; redazedivu_session=" + c.cookie);
    Response w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.error) {
      // Refusals carry a JSON object with an "error" field and a trailing newline, and the handler
      // is never reached.
      EXPECT_EQ(w.body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.name;
      EXPECT_EQ(seen, "") << c.name;
    } else {
      EXPECT_EQ(seen, "erika") << c.name;
    }
  }

  // A session whose user is gone is refused.
  now = start;
  // With the users cleared, a session that has not expired is still refused.
  ASSERT_TRUE(s.Store().Update([&](store::Data& d) -> Status {
    d.Users.clear();
    return {};
  }));
  Request r;
  r.method = "GET";
  r.headers.emplace("Cookie", "redazedivu_session=" + token);
  Response w;
  seen.clear();
  h(r, w);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "{\"error\":\"Sitzung abgelaufen\"}\n");
  EXPECT_EQ(seen, "");
  std::filesystem::remove_all(dir);
}

// The core routes that relay the agent, on a scripted agent: what they ask
// and what the browser gets, an unreachable agent included.
TEST(CoreRoutes, RelayTheAgent) {
  testing::TempDir dir{"webapi-routes"};
  Time now = Time::UnixUTC(1'700'000'000);
  Clock clock = [&now] { return now; };
  auto st = store::Store::Open(dir.path(), clock);
  ASSERT_TRUE(st) << st.error().text;
  // A shared FakeAgent lets the test script replies and read the calls that the server made.
  auto agent = std::make_shared<testing::FakeAgent>();
  Server s(std::move(*st), Product{}, clock, agent);
  const std::string token(64, 'd');
  ASSERT_TRUE(s.Store().Update([&](store::Data& d) -> Status {
    // The user is added directly, and the session lasts kSessionTTL from the fixed time.
    d.Users.push_back({.Name = "erika", .Role = "admin"});
    d.Sessions[SessionKey(token)] = {"erika", now.Add(kSessionTTL)};
    return {};
  }));
  Router router;
  AddCoreRoutes(s, router);
  // A missing route is recorded by EXPECT_TRUE and still returns a default Response, so the test
  // continues.
  auto get = [&](const std::string& path) {
    Request r;
    r.method = "GET";
    r.path = path;
    r.headers.emplace("Cookie", "redazedivu_session=" + token);
    Response w;
    auto m = router.Find(r);
    EXPECT_TRUE(m.handler) << path;
    if (m.handler) (*m.handler)(r, w);
    return w;
  };

  // The scripted reply is relayed verbatim, with a newline appended.
  agent->Reply("job.get", R"({"id":"17-1","status":"done"})");
  auto w = get("/api/jobs/17-1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"id\":\"17-1\",\"status\":\"done\"}\n");
  ASSERT_EQ(agent->Calls("job.get").size(), 1u);
  // The route sends the path's id as the parameter object {"id":...}.
  EXPECT_EQ(agent->Calls("job.get")[0].params, R"({"id":"17-1"})");

  // This agent failure reaches the browser as a 404 carrying the agent's message text.
  agent->Fail("job.get", Error("Job nicht gefunden (Agent neu gestartet?)"));
  w = get("/api/jobs/9-9");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":\"Job nicht gefunden (Agent neu gestartet?)\"}\n");

  // No script for job.list: the agent reads as unreachable; the feed still answers.
  w = get("/api/activity/feed");
  // Even without a job list, the feed answers 200 with an empty "jobs" array.
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with("{\"jobs\":[],\"actions\":")) << w.body;
}

// Columns: any is ErrorStatus without an operation, read uses Op::Read, change uses Op::Change.
// For example, Unavailable gives 502 on a read but 400 on a change.
TEST(ErrorStatus, ByKindAndByWhatTheRouteDid) {
  struct {
    ErrorKind kind;
    int any, read, change;
  } cases[] = {
      {ErrorKind::Invalid, 400, 502, 400},     {ErrorKind::NotFound, 404, 404, 404},
      {ErrorKind::Unavailable, 502, 502, 400}, {ErrorKind::Denied, 403, 403, 403},
      {ErrorKind::Internal, 500, 502, 400},
  };
  for (const auto& c : cases) {
    Error e("x", c.kind);
    EXPECT_EQ(ErrorStatus(e), c.any) << KindName(c.kind);
    EXPECT_EQ(ErrorStatus(e, Op::Read), c.read) << KindName(c.kind);
    EXPECT_EQ(ErrorStatus(e, Op::Change), c.change) << KindName(c.kind);
  }
  Response w;
  // WriteError with only an Error uses the default mapping, so Unavailable gives 502.
  WriteError(w, Error("Agent nicht erreichbar", ErrorKind::Unavailable));
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"error\":\"Agent nicht erreichbar\"}\n");
}

}  // namespace
}  // namespace panel::web

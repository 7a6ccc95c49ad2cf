#include "web/server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace panel::web {
namespace {

// The session check on an in-process server with a fake clock: the order of
// its refusals and the exact end of a session.
TEST(Auth, RefusalsInOrderAndTheSessionsEnd) {
  char tmpl[] = "/tmp/webapi-auth-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Time now = Time::UnixUTC(1'700'000'000);
  Clock clock = [&now] { return now; };
  auto st = store::Store::Open(dir, clock);
  ASSERT_TRUE(st) << st.error().text;
  Server s(std::move(*st), Product{}, clock);
  const std::string token(64, 'd');
  ASSERT_TRUE(s.Store().Update([&](store::Data& d) -> Status {
    d.Sessions[SessionKey(token)] = {"erika", now.Add(kSessionTTL)};
    return {};
  }));

  std::string seen;
  Handler h = s.Auth([&](Request& r, Response& w) {
    seen = CurrentUser(r);
    w.status = 204;
  });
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
  const Time start = now;
  for (const auto& c : cases) {
    now = start.Add(c.later);
    seen.clear();
    Request r;
    r.method = c.method;
    if (c.header) r.headers.emplace("X-Requested-With", "panel");
    if (!c.cookie.empty()) r.headers.emplace("Cookie", "other=1; redazedivu_session=" + c.cookie);
    Response w;
    h(r, w);
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.error) {
      EXPECT_EQ(w.body, std::string("{\"error\":\"") + c.error + "\"}\n") << c.name;
      EXPECT_EQ(seen, "") << c.name;
    } else {
      EXPECT_EQ(seen, "erika") << c.name;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace panel::web

// Login, sessions, logout and the lock-out against the real executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "api_harness.h"
#include "web/auth.h"

namespace panel::webtest {
namespace {

const char* kPw = "richtig-geheim-1";

std::string loginBody(const std::string& user, const std::string& pw) {
  return json::Marshal(std::map<std::string, std::string>{{"user", user}, {"password", pw}});
}

TEST(ApiAuth, LoginSessionAndLogout) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  p.Start();

  // refusals, each with its status and text
  Call noHeader;
  noHeader.method = "POST";
  noHeader.path = "/api/login";
  noHeader.body = loginBody("admin", kPw);
  noHeader.panel_header = false;
  struct {
    Reply r;
    long status;
    const char* body;
  } refused[] = {
      {p.Do(noHeader), 403, "{\"error\":\"Anfrage abgelehnt\"}\n"},
      {p.Post("/api/login", loginBody("admin", "falsch")), 401, "{\"error\":\"Benutzername oder Passwort falsch\"}\n"},
      {p.Post("/api/login", loginBody("Admin", kPw)), 401, "{\"error\":\"Benutzername oder Passwort falsch\"}\n"},
      {p.Post("/api/login", "{\"user\":"), 400, "{\"error\":\"ungültige Anfrage\"}\n"},
      {p.Get("/api/me"), 401, "{\"error\":\"nicht angemeldet\"}\n"},
      {p.Get("/api/me", "redazedivu_session=" + std::string(64, 'a')), 401, "{\"error\":\"Sitzung abgelaufen\"}\n"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(c.r.status, c.status) << c.body;
    EXPECT_EQ(c.r.body, c.body);
    EXPECT_EQ(c.r.Header("Cache-Control"), "no-store");
    EXPECT_TRUE(c.r.All("Set-Cookie").empty());
  }
  // the security headers are on error replies too
  const Reply& r401 = refused[4].r;
  EXPECT_EQ(r401.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r401.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r401.Header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r401.Header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(r401.Header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'self'");

  auto in = p.Post("/api/login", loginBody("admin", kPw));
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body, "{\"user\":\"admin\"}\n");
  auto set = in.All("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(set[0], m,
                               std::regex("redazedivu_session=([0-9a-f]{64}); Path=/; Max-Age=43200; HttpOnly; "
                                          "Secure; SameSite=Strict")))
      << set[0];
  const std::string token = m[1], cookie = CookiePair(set[0]);

  // the store knows the session only by the SHA-256 of the token
  auto d = p.ReadStore();
  ASSERT_EQ(d.Sessions.size(), 1u);
  auto it = d.Sessions.find(web::SessionKey(token));
  ASSERT_NE(it, d.Sessions.end());
  EXPECT_EQ(it->second.User, "admin");
  auto ttl = it->second.Expires.Sub(Time::Now());
  EXPECT_GT(ttl, std::chrono::hours(11));
  EXPECT_LE(ttl, std::chrono::hours(12));
  std::ifstream raw(p.StorePath());
  std::string text((std::istreambuf_iterator<char>(raw)), {});
  EXPECT_EQ(text.find(token), std::string::npos) << "the token itself is never stored";
  ASSERT_FALSE(d.Activity.empty());
  EXPECT_EQ(d.Activity[0].User, "admin");
  EXPECT_EQ(d.Activity[0].Text, "Anmeldung von 127.0.0.1");

  // a GET needs no panel header; sessions outlive a restart of the panel
  Call me;
  me.path = "/api/me";
  me.cookie = cookie;
  me.panel_header = false;
  EXPECT_EQ(p.Do(me).body, "{\"user\":\"admin\",\"timezone\":\"" + ServerTimeZone() + "\"}\n");
  p.Stop();
  p.Start();
  EXPECT_EQ(p.Do(me).status, 200);

  auto out = p.Post("/api/logout", "", cookie);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.Header("Set-Cookie"), "redazedivu_session=; Path=/; Max-Age=0; HttpOnly; Secure");
  EXPECT_TRUE(p.ReadStore().Sessions.empty());
  EXPECT_EQ(p.Get("/api/me", cookie).body, "{\"error\":\"Sitzung abgelaufen\"}\n");

  Call bare;
  bare.method = "POST";
  bare.path = "/api/logout";
  bare.panel_header = false;
  auto out2 = p.Do(bare);
  EXPECT_EQ(out2.status, 200);
  EXPECT_EQ(out2.body, "{\"ok\":true}\n");
  EXPECT_EQ(out2.Header("Set-Cookie"), "redazedivu_session=; Path=/; Max-Age=0; HttpOnly; Secure");

  // A flood of logouts with made-up or ended sessions writes nothing: every
  // save puts a new file in place, so the file stays the same one.
  struct stat before{}, after{};
  ASSERT_EQ(::stat(p.StorePath().c_str(), &before), 0);
  for (int i = 0; i < 40; ++i) {
    std::string tok = i == 0 ? token : std::string(63, 'e') + std::to_string(i % 10);
    EXPECT_EQ(p.Post("/api/logout", "", "redazedivu_session=" + tok).status, 200);
  }
  ASSERT_EQ(::stat(p.StorePath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "store.json was rewritten by a logout that ended nothing";
}

// A process on this machine that rotates its 127/8 source address gets no
// more password guesses than one client: the guesses that reach the
// password check (401) stop at the fifth, the rest are turned away (429);
// all of loopback waits a bounded time, never longer than kLoopbackMaxLock.
TEST(ApiAuth, RotatingLoopbackAddressesGetNoMoreGuesses) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  p.Start();
  int checked = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    Call c;
    c.method = "POST";
    c.path = "/api/login";
    c.body = loginBody("admin", "geraten-" + std::to_string(i));
    c.source = "127." + std::to_string(i % 5) + "." + std::to_string(i / 5) + "." + std::to_string(2 + i);
    Reply r = p.Do(c);
    if (r.status == 401) ++checked;
    else if (r.status == 429) ++refused;
    else ADD_FAILURE() << r.status << " " << r.body;
  }
  EXPECT_EQ(checked, web::kFreeFailures + 1) << "guesses that reached the password check";
  EXPECT_EQ(refused, 40 - checked);
  Call admin;
  admin.method = "POST";
  admin.path = "/api/login";
  admin.body = loginBody("admin", kPw);
  admin.source = "127.0.0.1";
  Reply r = p.Do(admin);
  EXPECT_EQ(r.status, 429) << "the administrator's tunnel is loopback too";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("bitte in (?:([0-9]+)m)?([0-9]+)s erneut"))) << r.body;
  const int wait = (m[1].matched ? std::stoi(m[1]) : 0) * 60 + std::stoi(m[2]);
  EXPECT_LE(wait, std::chrono::seconds(web::kLoopbackMaxLock).count()) << r.body;
}

TEST(ApiAuth, ExpiredSessionIsRefusedAndPrunedAtStart) {
  Panel p;
  auto d = Panel::WithAdmin(kPw);
  const std::string oldTok(64, 'b'), liveTok(64, 'c'), ghostTok(64, 'd');
  d.Sessions[web::SessionKey(oldTok)] = {"admin", Time::Now().Add(-std::chrono::seconds(1))};
  d.Sessions[web::SessionKey(liveTok)] = {"admin", Time::Now().Add(std::chrono::hours(1))};
  // a live session of a user who no longer exists
  d.Sessions[web::SessionKey(ghostTok)] = {"ghost", Time::Now().Add(std::chrono::hours(1))};
  p.WriteStore(d);
  p.Start();
  EXPECT_EQ(p.Get("/api/me", "redazedivu_session=" + oldTok).body, "{\"error\":\"Sitzung abgelaufen\"}\n");
  EXPECT_EQ(p.Get("/api/me", "redazedivu_session=" + ghostTok).body, "{\"error\":\"Sitzung abgelaufen\"}\n");
  EXPECT_EQ(p.Get("/api/me", "redazedivu_session=" + liveTok).status, 200);
  // the housekeeping loop runs at once at start and drops the expired session
  bool pruned = false;
  for (int i = 0; i < 100 && !pruned; ++i) {
    auto now = p.ReadStore();
    pruned = !now.Sessions.count(web::SessionKey(oldTok)) && now.Sessions.count(web::SessionKey(liveTok));
    if (!pruned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(pruned);
}

TEST(ApiAuth, FifthFailureLocksTheClientOutEvenForTheRightPassword) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  p.Start();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Post("/api/login", loginBody("admin", "falsch")).status, 401) << i;
  auto r = p.Post("/api/login", loginBody("admin", kPw));
  EXPECT_EQ(r.status, 429);
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex("\\{\"error\":\"Zu viele Fehlversuche – bitte in (2m0s|1m5[0-9]s) erneut versuchen\"\\}\n")))
      << r.body;
  EXPECT_TRUE(r.All("Set-Cookie").empty());
  EXPECT_TRUE(p.ReadStore().Sessions.empty());
}

// Login and logout take a few KiB; a route behind a session takes up to
// 1 MiB. Past a route's limit the declared length is refused before the body
// is read.
TEST(ApiAuth, BodiesAreReadUpToTheirRoutesLimit) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  p.Start();
  std::string body = loginBody("admin", kPw);
  body.resize(web::kSmallBodyLimit, ' ');
  auto in = p.Post("/api/login", body);
  EXPECT_EQ(in.status, 200);
  body.push_back(' ');
  auto r = p.Post("/api/login", body);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_EQ(p.Post("/api/logout", std::string(web::kSmallBodyLimit + 1, ' ')).status, 413);
  EXPECT_EQ(p.Post("/api/login", "{\"user\":").body, "{\"error\":\"ungültige Anfrage\"}\n");

  const std::string cookie = CookiePair(in.Header("Set-Cookie"));
  std::string rule = R"({"action":"allow","port":"8080"})";
  rule.resize(1 << 20, ' ');
  EXPECT_NE(p.Post("/api/firewall/rules", rule, cookie).status, 413) << "1 MiB is taken (the agent is away)";
  rule.push_back(' ');
  EXPECT_EQ(p.Post("/api/firewall/rules", rule, cookie).status, 413);
}

}  // namespace
}  // namespace panel::webtest

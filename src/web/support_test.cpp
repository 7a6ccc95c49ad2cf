/*
 * Tests the support relay end to end against a fake vendor server chosen through PANEL_VENDOR_URL:
 * what each route forwards, how vendor replies and failures become browser answers, what is
 * refused before any call, the limit on parallel calls and the one-time creation of the
 * installation's key. supportPanel opens a store in a temporary directory, seeds a user with a
 * session and contact data, registers the routes and runs requests through the router as the
 * browser would.
 */
#include "web/support.h"

#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/fake_vendor.h"
#include "support/testutil.h"
#include "web/auth.h"
#include "web/server.h"

namespace panel::web {
namespace {

using testing::FakeVendor;
using testing::ScopedEnv;
using testing::TempDir;
using testing::VendorAnswer;
using testing::VendorCall;

// A panel with one session of "erika" and the support routes.
struct supportPanel {
  // Sets the product kind for the fixture's lifetime; the tests expect "game" in the forwarded
  // product field.
  testing::ScopedProduct game{"game", "9443"};
  TempDir dir;
  std::unique_ptr<Server> s;
  Router r;
  // The session token, stored under SessionKey(token) and sent back as the cookie value.
  const std::string token = std::string(64, 'e');

  // A store that fails to open throws, which ends the test with its error text.
  explicit supportPanel(SupportLimits lim = {}) {
    auto st = store::Store::Open(dir / "data");
    if (!st) throw std::runtime_error(st.error().text);
    s = std::make_unique<Server>(std::move(*st), Product{});
    (void)s->Store().Update([&](store::Data& d) -> Status {
      store::User u;
      u.Name = "erika";
      u.Role = "admin";
      d.Users.push_back(u);
      d.Sessions[SessionKey(token)] = {"erika", Time::Now().Add(kSessionTTL)};
      d.Contact = {"Erika Muster", "Muster GmbH", "erika@muster.de", "+49 30 1234", "Weg 1", "10115", "Berlin",
                   "Deutschland"};
      return {};
    });
    // Routes are added with lim so tests can shorten the timeout and the number of parallel calls.
    AddSupportRoutes(*s, r, lim);
  }
  // Adds the headers a browser sends, including a cookie with an extra pair, so the forwarding
  // test can check none of them reach the vendor; session=false leaves the cookie out. A path with
  // no route throws.
  Response Do(const std::string& method, const std::string& path, const std::string& body = "",
              bool session = true) {
    Request q;
    q.method = method;
    q.target = q.path = path;
    q.body = body;
    q.headers.emplace("X-Requested-With", "panel");
    q.headers.emplace("User-Agent", "Browser/1.0");
    if (session) q.headers.emplace("Cookie", SessionCookieName() + "=" + token + "; other=1");
    Response w;
    auto m = r.Find(q);
    if (!m.handler) throw std::runtime_error("no route " + path);
    (*m.handler)(q, w);
    return w;
  }
  // Reads the stored key directly, "" when absent, so a test can see that no key was made.
  std::string secret() {
    std::string out;
    s->Store().View([&](const store::Data& d) {
      if (auto it = d.Settings.find("support_secret"); it != d.Settings.end()) out = it->second;
    });
    return out;
  }
  std::vector<store::Activity> activity() {
    std::vector<store::Activity> out;
    s->Store().View([&](const store::Data& d) { out = d.Activity; });
    return out;
  }
};

// Invalid or non-object JSON gives an empty object, so key comparisons fail visibly instead of
// throwing.
boost::json::object parsed(const std::string& body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return {};
  return v->as_object();
}

std::set<std::string> keys(const boost::json::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.insert(std::string(kv.key()));
  return out;
}

// What each route sends: the installation's identity, the contact data only
// with create and reply, and of the request only the route's own fields.
TEST(Support, EachRouteSendsOnlyItsFields) {
  // Create answers with an id; every other action gets a list-shaped reply.
  FakeVendor v([](const VendorCall& c) {
    if (c.target == "/api/v1/tickets/create") return VendorAnswer::Json(R"({"id":"t-1"})");
    return VendorAnswer::Json(R"({"mine":[],"public":[],"categories":{"bug":"Fehler"}})");
  });
  // The base URL ends with "/" here, yet the target checks expect a single "/api/v1/tickets/..."
  // path.
  ScopedEnv url("PANEL_VENDOR_URL", v.base() + "/");
  supportPanel p;
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);

  // The create body tries to overwrite every identity key and adds unknown ones; "Text" differs
  // from "text" only in case and is dropped, so the filter is case-sensitive. In reply the body's
  // numeric id 99 gives way to the path's "17" as a string; "on" passes with any type; close reads
  // no body.
  struct {
    const char *method, *path, *body, *action;
    const char* params;  // the route's fields as the vendor must get them
  } cases[] = {
      {"GET", "/api/support", "", "list", "{}"},
      {"GET", "/api/support/17", "", "get", R"({"id":"17"})"},
      {"POST", "/api/support",
       R"({"category":"bug","subject":"Server startet nicht","text":"Hallo <b>","secret":"stolen","hostname":"evil",)"
       R"("version":"9","contact":{"name":"x"},"product":"x","user":"erika","Text":"case differs","extra":[1,2]})",
       "create", R"({"category":"bug","subject":"Server startet nicht","text":"Hallo <b>"})"},
      {"POST", "/api/support/17/reply", R"({"id":99,"text":"noch da","on":true})", "reply",
       R"({"id":"17","text":"noch da","on":true})"},
      {"POST", "/api/support/17/affected", R"({"on":false,"secret":"x"})", "affected", R"({"on":false,"id":"17"})"},
      {"POST", "/api/support/17/affected", R"({"on":"ja"})", "affected", R"({"on":"ja","id":"17"})"},
      {"POST", "/api/support/17/close", R"({"text":"ignored, no body is read"})", "close", R"({"id":"17"})"},
  };
  std::string first_secret;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    v.Clear();
    auto w = p.Do(c.method, c.path, c.body);
    ASSERT_EQ(w.status, 200) << w.body;
    auto calls = v.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.method, "POST");
    EXPECT_EQ(call.target, std::string("/api/v1/tickets/") + c.action);
    EXPECT_EQ(call.Header("content-type"), "application/json");
    // nothing of the browser's request travels on
    EXPECT_EQ(call.Header("cookie") + call.Header("user-agent") + call.Header("x-requested-with") + call.Header("expect"),
              "");
    auto sent = parsed(call.body);
    const bool contact = std::string(c.action) == "create" || std::string(c.action) == "reply";
    std::set<std::string> want = {"secret", "product", "hostname", "version"};
    if (contact) want.insert("contact");
    for (const auto& k : keys(parsed(c.params))) want.insert(k);
    // The sent keys must be exactly the identity keys, contact for create and reply, and the
    // route's own fields.
    EXPECT_EQ(keys(sent), want) << call.body;
    for (const auto& kv : parsed(c.params)) EXPECT_EQ(sent[kv.key()], kv.value()) << kv.key();
    EXPECT_EQ(sent["product"], "game");
    EXPECT_EQ(sent["version"], "0.10.2");
    EXPECT_EQ(sent["hostname"], host);
    std::string secret(sent["secret"].as_string());
    // 48 lower-case hex digits, the 24 random bytes; the same key must go with every call.
    EXPECT_EQ(secret.size(), 48u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    if (first_secret.empty()) first_secret = secret;
    EXPECT_EQ(secret, first_secret) << "one key per installation";
    if (contact) {
      EXPECT_EQ(json::Marshal(sent["contact"]),
                R"({"name":"Erika Muster","company":"Muster GmbH","email":"erika@muster.de","phone":"+49 30 1234",)"
                R"("street":"Weg 1","zip":"10115","city":"Berlin","country":"Deutschland"})");
    }
  }
  // The stored key is the one that was sent.
  EXPECT_EQ(p.secret(), first_secret);

  // Only a created ticket is an activity of the user.
  auto act = p.activity();
  // Of all the routes only create logs an activity.
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].User, "erika");
  EXPECT_EQ(act[0].Text, "Support-Ticket erstellt");
}

TEST(Support, RepliesPassUnchangedAndFailuresAreMapped) {
  FakeVendor v;
  ScopedEnv url("PANEL_VENDOR_URL", v.base());
  // A 300 ms timeout lets the slow and dribbling cases fail fast; replies are capped at 4 MiB.
  supportPanel p(SupportLimits{300, 4u << 20, 2});
  const std::string ticket = "{\n  \"subject\": \"A \\u00e4 <b>\",\"messages\": [] }  ";

  VendorAnswer slow = VendorAnswer::Json("{}");
  slow.delay = std::chrono::milliseconds(3000);
  // Sent slowly, so the answer as a whole outlasts the 300 ms limit.
  VendorAnswer dribble = VendorAnswer::Json(std::string(64 << 10, ' ') + "{}");
  dribble.dribble = std::chrono::milliseconds(20);
  // 5 MiB of filler passes the 4 MiB cap; the same body with status 500 yields the status message,
  // not the size message.
  VendorAnswer huge = VendorAnswer::Json("{\"a\":\"");
  huge.filler = 5u << 20;
  VendorAnswer huge_error = huge;
  huge_error.status = 500;
  VendorAnswer hangup;
  hangup.hang_up = true;
  // A 307 is not followed: it becomes 502 while the vendor's error text is kept.
  VendorAnswer moved = VendorAnswer::Json(R"({"error":"umgezogen"})", 307);
  moved.headers = {{"Location", "/api/v1/tickets/elsewhere"}};
  VendorAnswer empty500 = VendorAnswer::Json("", 500);

  struct {
    const char* name;
    VendorAnswer answer;
    int status;
    std::string body;  // the exact reply, or the start of its error text
    bool exact = true;
  } cases[] = {
      {"bytes unchanged", VendorAnswer::Json(ticket), 200, ticket},
      {"vendor's error text", VendorAnswer::Json(R"({"Error":"Ticket nicht gefunden"})", 404), 404,
       R"({"error":"Ticket nicht gefunden"})" "\n"},
      {"no error text", empty500, 500, R"({"error":"Support-Server antwortet mit Status 500"})" "\n"},
      {"error text of another type", VendorAnswer::Json(R"({"error":{"code":1}})", 422), 422,
       R"({"error":"Support-Server antwortet mit Status 422"})" "\n"},
      {"401 would end the browser's session", VendorAnswer::Json(R"({"error":"Schlüssel unbekannt"})", 401), 502,
       R"({"error":"Schlüssel unbekannt"})" "\n"},
      {"redirect not followed", moved, 502, R"({"error":"umgezogen"})" "\n"},
      {"invalid JSON", VendorAnswer::Json(R"({"mine":[)"), 502, R"({"error":"Support-Server antwortet nicht mit JSON"})" "\n"},
      {"empty 200", VendorAnswer::Json(""), 502, R"({"error":"Support-Server antwortet nicht mit JSON"})" "\n"},
      {"huge body", huge, 502, R"({"error":"Support-Server antwortet mit mehr als 4 MiB"})" "\n"},
      {"huge error body", huge_error, 500, R"({"error":"Support-Server antwortet mit Status 500"})" "\n"},
      {"slower than the limit", slow, 502, R"({"error":"Support-Server nicht erreichbar: Post \")", false},
      {"dribbling past the limit", dribble, 502, R"({"error":"Support-Server nicht erreichbar: Post \")", false},
      {"hangs up", hangup, 502, R"({"error":"Support-Server nicht erreichbar: Post \")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.Set([&](const VendorCall&) { return c.answer; });
    v.Clear();
    auto w = p.Do("GET", "/api/support/5");
    EXPECT_EQ(w.status, c.status);
    if (c.exact) EXPECT_EQ(w.body, c.body);
    else EXPECT_TRUE(w.body.starts_with(c.body)) << w.body;
    // A success carries exactly "application/json", errors add a charset; every answer is
    // no-store.
    EXPECT_EQ(w.Get("Content-Type"), c.status == 200 ? "application/json" : "application/json; charset=utf-8");
    EXPECT_EQ(w.Get("Cache-Control"), "no-store");
    EXPECT_EQ(v.Calls().size(), 1u) << "one call, never retried or redirected";
  }
  // GET routes log nothing, whatever the outcome.
  EXPECT_TRUE(p.activity().empty());
}

TEST(Support, RefusedBeforeAnythingIsSent) {
  FakeVendor v([](const VendorCall&) { return VendorAnswer::Json("{}"); });
  ScopedEnv url("PANEL_VENDOR_URL", v.base());
  supportPanel p;
  struct {
    const char *path, *body;
  } bad[] = {
      {"/api/support", "[1]"},           {"/api/support", "null"},
      {"/api/support", "\"text\""},      {"/api/support", ""},
      {"/api/support/3/reply", "{\"text\":"}, {"/api/support/3/affected", "true"},
  };
  // Non-object JSON, an empty body and truncated JSON all give 400 with one message.
  for (const auto& c : bad) {
    auto w = p.Do("POST", c.path, c.body);
    EXPECT_EQ(w.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(w.body, "{\"error\":\"ungültige Anfrage\"}\n");
  }
  std::string big = R"({"text":")" + std::string(1 << 20, 'a') + "\"}";
  EXPECT_EQ(p.Do("POST", "/api/support", big).status, 400) << "over 1 MiB";
  // Without the session cookie the route answers 401.
  EXPECT_EQ(p.Do("GET", "/api/support", "", false).status, 401);
  // None of the refused requests reached the vendor, and none created a key.
  EXPECT_TRUE(v.Calls().empty());
  EXPECT_EQ(p.secret(), "") << "no key is made for a refused request";

  // Both values count as no vendor configured, so close answers 503 before anything is sent.
  for (const char* unset : {"/", "https://support.example.com"}) {
    ScopedEnv none("PANEL_VENDOR_URL", unset);
    auto w = p.Do("POST", "/api/support/3/close");
    EXPECT_EQ(w.status, 503) << unset;
    EXPECT_NE(w.body.find("kein Hersteller-Server"), std::string::npos) << w.body;
  }
  EXPECT_TRUE(v.Calls().empty());

  // Nothing answers on this address: 502 with an error naming the method and the full URL.
  ScopedEnv closed("PANEL_VENDOR_URL", "http://127.0.0.1:1");
  auto w = p.Do("GET", "/api/support");
  EXPECT_EQ(w.status, 502);
  EXPECT_TRUE(w.body.starts_with(R"({"error":"Support-Server nicht erreichbar: Post \"http://127.0.0.1:1/api/v1/tickets/list\": )"))
      << w.body;
}

// A slow vendor holds at most the allowed number of workers: the next call
// is refused at once, and once the slow one ends calls go through again.
TEST(Support, SlowVendorHoldsAtMostItsPlaces) {
  FakeVendor v;
  ScopedEnv url("PANEL_VENDOR_URL", v.base());
  // One place only, with a timeout long enough for the blocked call to wait.
  supportPanel p(SupportLimits{5000, 4u << 20, 1});
  std::atomic<bool> release{false};
  // List calls block until release, holding the only place while other routes run.
  v.Set([&](const VendorCall& c) {
    if (c.target.ends_with("/list")) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return VendorAnswer::Json(R"({"ok":1})");
  });
  Response first;
  std::thread t([&] { first = p.Do("GET", "/api/support"); });
  // Waits up to about five seconds; if the call never arrived, the thread is released and joined
  // before FAIL so it is not left running.
  for (int i = 0; i < 1000 && v.Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (v.Calls().empty()) {
    release = true;
    t.join();
    FAIL() << "the first call never reached the vendor: " << first.status << " " << first.body;
  }
  // Another route shares the same gate, so it is refused with 503 at once without calling the
  // vendor; the final count of 2 confirms this.
  auto busy = p.Do("GET", "/api/support/1");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find("frühere Anfragen"), std::string::npos) << busy.body;
  release = true;
  t.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(p.Do("GET", "/api/support/1").status, 200);
  EXPECT_EQ(v.Calls().size(), 2u);
}

// Eight threads ask for the key on an empty store; all must get one value, equal to the stored
// one.
TEST(Support, ConcurrentFirstCallsStoreOneSecret) {
  TempDir t;
  auto st = store::Store::Open(t / "data");
  ASSERT_TRUE(st);
  Server s(std::move(*st), Product{});
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = supportSecret(s.Store()).value(); });
  for (auto& x : ts) x.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  std::string stored;
  s.Store().View([&](const store::Data& d) { stored = d.Settings.at("support_secret"); });
  EXPECT_EQ(stored, got[0]);
}

}  // namespace
}  // namespace panel::web

/*
 * Tests the HTTP client's Get and Fetch against two local fakes: FakeCatalogue, whose /gen/N path
 * answers N bytes of a repeating alphabet and whose "--fail" arguments map a path to a status, and
 * FakeVendor, which answers each call through a callback and records it for inspection through
 * Calls(). The tests pin down several rules. Any HTTP status counts as an answer, not a transport
 * error. Transport errors read like `Method "url": …`. The max_bytes cap and the sink decide how
 * much of a body is read. The loopback host checks accept only the listed spellings.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include "support/fake_catalogue.h"
#include "support/fake_vendor.h"

namespace panel::net {
namespace {

using panel::testing::FakeCatalogue;
using panel::testing::FakeVendor;
using panel::testing::VendorAnswer;
using panel::testing::VendorCall;

TEST(Get, AnswersStatusesAndCaps) {
  FakeCatalogue fake({"--fail", "/busy=503"});
  auto r = Get(fake.base() + "/gen/10");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  // /gen/10 gives the first ten letters, so a short body arrives whole and is not marked
  // truncated.
  EXPECT_EQ(r->body, "abcdefghij");
  EXPECT_FALSE(r->truncated);

  r = Get(fake.base() + "/busy");
  ASSERT_TRUE(r) << "an answer of any status is no transport error";
  EXPECT_EQ(r->status, 503);

  // The fake would send 5000 bytes; the cap stops reading at 100 and sets truncated instead of
  // failing.
  r = Get(fake.base() + "/gen/5000", {.max_bytes = 100});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body.size(), 100u);
  EXPECT_TRUE(r->truncated);
}

TEST(Get, NoAnswerIsUnavailable) {
  // The port of a fake whose scope has ended, so a connection there should find nobody listening.
  int port;
  {
    FakeCatalogue gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = Get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Unavailable);
  // rfind with position 0 can only match at the start, so this is a starts-with check on the
  // quoted URL prefix.
  EXPECT_EQ(r.error().text.rfind("Get \"" + url + "\": ", 0), 0u) << r.error().text;
  EXPECT_FALSE(Get("file:///etc/passwd")) << "only http and https";
}

TEST(Get, HeaderWithLineBreakIsRefused) {
  // The CR LF in the value would start a second header line. The expected text is the header
  // refusal rather than a transport error to port 1, so the check comes before any connection.
  auto r = Get("http://127.0.0.1:1/", {.headers = {"X-Key: a\r\nX-Evil: 1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ungültige Kopfzeile");
}

TEST(Fetch, SendsWhatTheRequestNames) {
  FakeVendor v([](const VendorCall&) { return VendorAnswer::Json(R"({"ok":true})"); });
  Request r;
  r.url = v.base() + "/api/x?a=1";
  r.method = "POST";
  r.body = R"({"k":"v"})";
  r.headers = {"Content-Type: application/json"};
  auto rep = Fetch(r);
  ASSERT_TRUE(rep) << rep.error().text;
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->body, R"({"ok":true})");

  r.method = "DELETE";
  r.body.reset();
  r.headers.clear();
  // With user_agent off, the second call carries no User-Agent header at all (checked below).
  r.user_agent = false;
  ASSERT_TRUE(Fetch(r));

  auto calls = v.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/x?a=1");
  EXPECT_EQ(calls[0].body, R"({"k":"v"})");
  EXPECT_EQ(calls[0].Header("content-type"), "application/json");
  EXPECT_EQ(calls[0].Header("user-agent"), UserAgent());
  // No "Expect: 100-continue" on the POST, so the body goes out with the request rather than after
  // an interim answer.
  EXPECT_EQ(calls[0].Header("expect"), "") << "one request, one answer";
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].body, "");
  EXPECT_EQ(calls[1].Header("user-agent"), "");
}

TEST(Fetch, Redirects) {
  FakeVendor v([](const VendorCall& c) {
    if (c.target == "/there") return VendorAnswer::Json("arrived");
    VendorAnswer a = VendorAnswer::Json("moved", 302);
    a.headers = {{"Location", "/there"}};
    return a;
  });
  // Each row gives a redirect policy and what "/here" (302 to "/there") must yield under it.
  struct {
    Redirects redirects;
    // A status of 0 marks a row where Fetch must fail instead of returning an answer.
    long status;       // 0: no answer
    const char* body;
  } cases[] = {
      {Redirects::kNone, 302, "moved"},
      {Redirects::kAny, 200, "arrived"},
      {Redirects::kKeepHttps, 200, "arrived"},  // the start was http
      {Redirects::kHttpsOnly, 0, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = v.base() + "/here";
    r.redirects = c.redirects;
    auto rep = Fetch(r);
    // Only kHttpsOnly lands here: the start and the target are plain http, so following is refused
    // as Unavailable.
    if (c.status == 0) {
      ASSERT_FALSE(rep) << static_cast<int>(c.redirects);
      EXPECT_EQ(rep.error().kind, ErrorKind::Unavailable);
      continue;
    }
    ASSERT_TRUE(rep) << rep.error().text;
    EXPECT_EQ(rep->status, c.status) << static_cast<int>(c.redirects);
    EXPECT_EQ(rep->body, c.body) << static_cast<int>(c.redirects);
  }
}

// With a sink, the body string stays empty. The sink receives the bytes of a 200 answer only, cut
// at max_bytes. A failing sink's Status becomes Fetch's error unchanged.
TEST(Fetch, SinkTakesOnlyAWholeOkBodyUpToTheCap) {
  FakeCatalogue fake({"--fail", "/gone=404"});
  std::string got;
  Request r;
  r.sink = [&got](std::string_view p) -> Status {
    got.append(p);
    return {};
  };
  r.url = fake.base() + "/gen/5000";
  r.max_bytes = 100;
  auto rep = Fetch(r);
  ASSERT_TRUE(rep) << rep.error().text;
  EXPECT_EQ(rep->status, 200);
  EXPECT_TRUE(rep->truncated);
  EXPECT_EQ(rep->body, "");
  std::string want;
  // 100 bytes of the cycling alphabet: three full runs of 26 (78 bytes) and then "a" through "v".
  for (size_t i = 0; i < 100; ++i) want += static_cast<char>('a' + i % 26);
  EXPECT_EQ(got, want) << "exactly the first max_bytes";

  got.clear();
  r.url = fake.base() + "/gone";
  rep = Fetch(r);
  ASSERT_TRUE(rep) << rep.error().text;
  EXPECT_EQ(rep->status, 404);
  // A 404 is still a successful Fetch, but its body never reaches the sink.
  EXPECT_EQ(got, "") << "another answer's body is not read";

  r.url = fake.base() + "/gen/10";
  r.sink = [](std::string_view) -> Status { return Fail(ErrorKind::Internal, "write /x: Kein Platz"); };
  rep = Fetch(r);
  ASSERT_FALSE(rep);
  EXPECT_EQ(rep.error().text, "write /x: Kein Platz");
  EXPECT_EQ(rep.error().kind, ErrorKind::Internal);
}

TEST(Fetch, TransportErrorNamesTheMethod) {
  int port;
  {
    FakeCatalogue gone;
    port = gone.port();
  }
  for (const char* method : {"POST", "DELETE"}) {
    Request r;
    // The path holds a double quote, so the expected error shows it escaped as \" inside the
    // quoted URL.
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/\"t";
    r.method = method;
    if (r.method == "POST") r.body = "{}";
    auto rep = Fetch(r);
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().kind, ErrorKind::Unavailable);
    // The method appears in the text with only its first letter capital ("Post", "Delete"), not as
    // sent on the wire.
    const std::string want = std::string(method[0] == 'P' ? "Post" : "Delete") + " \"http://127.0.0.1:" +
                             std::to_string(port) + "/\\\"t\": ";
    EXPECT_TRUE(rep.error().text.starts_with(want)) << rep.error().text;
  }
}

TEST(Fetch, OwnCertificateOnlyOnThisMachine) {
  // The positive case (the panel's own certificate on loopback) is tested
  // against the real panel in the web integration tests.
  FakeVendor v;
  // The fake's port is reused so that, in the two https cases, only the host differs from a
  // reachable server.
  const std::string port = v.base().substr(v.base().rfind(':') + 1);
  // Plain http to this machine and https to two hosts that are not this machine must all be
  // refused for own_certificate.
  for (std::string url : {v.base() + "/plain-http", "https://192.0.2.1:" + port + "/elsewhere",
                          "https://[2001:db8::1]:" + port + "/elsewhere"}) {
    Request r;
    r.url = url;
    r.own_certificate = true;
    r.timeout_ms = 2000;
    auto rep = Fetch(r);
    ASSERT_FALSE(rep) << url;
    EXPECT_TRUE(rep.error().text.starts_with("ungeprüftes Zertifikat nur für HTTPS auf diesem Rechner"))
        << rep.error().text;
  }
  // Every refusal happened before a request was sent, so the fake saw no call.
  EXPECT_TRUE(v.Calls().empty());
}

TEST(ThisMachine, Forms) {
  for (const char* h : {"localhost", "127.0.0.1", "::1", "[::1]"}) EXPECT_TRUE(ThisMachine(h)) << h;
  for (const char* h : {"192.0.2.1", "2001:db8::1", "example.com", ""}) EXPECT_FALSE(ThisMachine(h)) << h;
}

TEST(LoopbackHost, Forms) {
  // LoopbackHost takes the whole 127.x.x.x range but not names that merely begin with "127" or
  // "localhost", nor ::2.
  for (const char* h : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]"}) EXPECT_TRUE(LoopbackHost(h)) << h;
  for (const char* h : {"10.0.0.1", "127.example.com", "localhost.example", "::2", ""})
    EXPECT_FALSE(LoopbackHost(h)) << h;
}

}  // namespace
}  // namespace panel::net

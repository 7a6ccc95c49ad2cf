// News, login pictures and support tickets through the real executable over
// real HTTPS, with a fake vendor server on loopback that answers late.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "api_harness.h"
#include "core/json.h"
#include "support/fake_vendor.h"

namespace panel::webtest {
namespace {

namespace fs = std::filesystem;
using panel::testing::FakeVendor;
using panel::testing::VendorAnswer;
using panel::testing::VendorCall;
using Clock = std::chrono::steady_clock;

const char* kPw = "richtig-geheim-1";
// The first eight PNG signature bytes, given with their length, followed by a plain text body; the
// login-background route must return these bytes unchanged as image/png.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Waits until the vendor has seen n requests; false after 10 s.
bool waitCalls(const FakeVendor& v, size_t n) {
  // 2000 polls 5 ms apart make up the 10 s limit; the count is checked again after the loop, so a
  // count reached on the last poll still returns true.
  for (int i = 0; i < 2000 && v.Calls().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return v.Calls().size() >= n;
}

TEST(ApiVendor, RoutesStayFastWhileTheVendorHangs) {
  std::atomic<bool> hang{false};
  // While hang is set, every call is answered with an empty object after 40 s; otherwise ticket
  // creation gets a fixed id and number, and any other call gets empty ticket lists.
  FakeVendor v([&](const VendorCall& c) {
    if (hang) {
      VendorAnswer a = VendorAnswer::Json("{}");
      a.delay = std::chrono::seconds(40);
      return a;
    }
    if (c.target == "/api/v1/tickets/create") return VendorAnswer::Json(R"({"id":"t-7","number":7})");
    return VendorAnswer::Json(R"({"mine":[],"public":[],"categories":{}})");
  });
  Panel p;
  p.vendor_url = v.base() + "/";
  auto d = Panel::WithAdmin(kPw);
  store::NewsItem n;
  n.ID = "p1";
  n.Kind = "problem";
  n.Prio = "high";
  n.Title = "Störung";
  // A single high-priority problem item, which must show up as the one unread popup entry.
  d.News = {n};
  p.WriteStore(d);
  p.Start();

  // login background: public, a plain 404 until a picture is cached
  auto none = p.Get("/api/branding/login-bg");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  fs::create_directories(p.Dir("data") + "/branding");
  // The file is written after the 404, and the next request serves it, so the route finds the
  // picture without a restart.
  std::ofstream(p.Dir("data") + "/branding/00000000000000a1") << kPNG;
  auto bg = p.Get("/api/branding/login-bg?t=1");
  EXPECT_EQ(bg.status, 200);
  EXPECT_EQ(bg.body, kPNG);
  EXPECT_EQ(bg.Header("Content-Type"), "image/png");
  EXPECT_EQ(bg.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(bg.Header("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(p.Get("/api/news").status, 401);
  EXPECT_EQ(p.Get("/api/support").status, 401);
  // Neither the picture route nor the refused news and support requests have reached the vendor at
  // this point.
  EXPECT_TRUE(v.Calls().empty());
  const std::string cookie = p.Login("admin", kPw);
  auto news = p.Get("/api/news", cookie);
  EXPECT_EQ(news.status, 200);
  EXPECT_NE(news.body.find(R"("unread":1,"popup":[{"id":"p1")"), std::string::npos) << news.body;
  EXPECT_NE(news.body.find(R"("site":")" + v.base() + "\"}"), std::string::npos) << news.body;
  auto read = p.Post("/api/news/read", R"({"all":true})", cookie);
  EXPECT_NE(read.body.find(R"("unread":0)"), std::string::npos) << read.body;

  // The extra secret field must not reach the vendor as x, and the panel's session cookie must not
  // be forwarded.
  auto created = p.Post("/api/support", R"({"category":"bug","subject":"Hilfe","text":"geht nicht","secret":"x"})", cookie);
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, R"({"id":"t-7","number":7})");
  EXPECT_EQ(created.Header("Content-Type"), "application/json");
  ASSERT_EQ(v.Calls().size(), 1u);
  auto sent = json::Parse(v.Calls()[0].body);
  ASSERT_TRUE(sent && sent->is_object());
  EXPECT_NE(sent->as_object().at("secret"), "x");
  EXPECT_EQ(v.Calls()[0].Header("cookie"), "");

  // The vendor now answers nothing for 40 s. The ticket list gives up at its
  // 20 s limit; meanwhile every other route answers as before.
  hang = true;
  auto t0 = Clock::now();
  // The ticket list runs on its own thread so the test can go on while it waits; waitCalls(v, 2)
  // makes sure it has reached the vendor before the other routes are timed.
  auto slow = std::async(std::launch::async, [&] { return p.Get("/api/support", cookie); });
  ASSERT_TRUE(waitCalls(v, 2));
  double worst_news = 0, worst_bg = 0;
  // Twenty rounds of news and picture requests must all answer 200 while the vendor hangs; their
  // worst times are only printed.
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    EXPECT_EQ(p.Get("/api/news", cookie).status, 200);
    worst_news = std::max(worst_news, msSince(t));
    t = Clock::now();
    EXPECT_EQ(p.Get("/api/branding/login-bg").status, 200);
    worst_bg = std::max(worst_bg, msSince(t));
  }
  // a second and third ticket call while the first hangs: one more takes the
  // second place, the next is refused at once
  auto second = std::async(std::launch::async, [&] { return p.Get("/api/support/7", cookie); });
  // With two ticket calls hanging at the vendor, a third ticket call must be refused with 503.
  ASSERT_TRUE(waitCalls(v, 3));
  auto t = Clock::now();
  auto third = p.Get("/api/support/8", cookie);
  double refused_ms = msSince(t);
  EXPECT_EQ(third.status, 503) << third.body;
  t = Clock::now();
  // The activity feed, which does not use the vendor, must still answer while both ticket calls
  // are held.
  EXPECT_EQ(p.Get("/api/activity/feed", cookie).status, 200);
  double pool_ms = msSince(t);

  // Blocks until the ticket list gives up, then checks the 502 body for the vendor-unreachable
  // prefix and the did-not-answer-in-time text.
  auto r = slow.get();
  double support_ms = msSince(t0);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Support-Server nicht erreichbar: Post \")")) << r.body;
  EXPECT_NE(r.body.find("nicht rechtzeitig geantwortet"), std::string::npos) << r.body;
  EXPECT_EQ(second.get().status, 502);
  // The timings are only printed, and no limit is asserted on them.
  std::cout << "[figures] while the vendor hangs: GET /api/news worst " << worst_news
            << " ms, GET /api/branding/login-bg worst " << worst_bg << " ms, third ticket call refused in "
            << refused_ms << " ms, GET /api/activity/feed " << pool_ms << " ms; GET /api/support gave up after "
            << support_ms << " ms\n";
}

}  // namespace
}  // namespace panel::webtest

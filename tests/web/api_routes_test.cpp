// The core's small routes against the real executable, with and without the
// agent.
#include <gtest/gtest.h>

#include "api_harness.h"

namespace panel::webtest {
namespace {

const char* kPw = "richtig-geheim-1";

struct Feed {
  json::Value Jobs;
  std::vector<store::Activity> Actions;
  template <class V>
  void json(V& v) {
    v("jobs", Jobs);
    v("actions", Actions);
  }
};

TEST(ApiRoutes, PublicRoutesAndTheBrowserFallback) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  p.Start();
  auto h = p.Get("/api/health");
  EXPECT_EQ(h.body, "{\"ok\":true,\"version\":\"0.10.2\",\"level\":\"17\"}\n");
  EXPECT_EQ(h.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(p.Get("/api/info").body,
            "{\"name\":\"Velmora Zuva\",\"version\":\"0.10.2\",\"level\":\"17\",\"product\":\"game\","
            "\"vendor\":\"http://127.0.0.1:9\"}\n");

  // unknown GET paths, under /api/ too, get the application's index.html
  auto index = p.Get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<title>Panel</title>"), std::string::npos);
  for (const char* path : {"/servers/abc", "/api/nichts/da"}) {
    auto r = p.Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, index.body) << path;
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << path;
  }
  // the page loads no inline script or style: the policy would refuse it
  EXPECT_EQ(index.body.find("<style"), std::string::npos);
  EXPECT_EQ(index.body.find("style="), std::string::npos);
  EXPECT_EQ(index.body.find("<script>"), std::string::npos);
}

TEST(ApiRoutes, ActivityFeedAndAgentRelays) {
  Panel p;
  auto d = Panel::WithAdmin(kPw);
  for (int i = 0; i < 300; ++i) {  // the store keeps the newest first
    store::Activity a;
    a.Time = Time::Unix(1'700'000'000 - i);
    a.User = "admin";
    a.Text = "Eintrag " + std::to_string(i);
    d.Activity.push_back(a);
  }
  p.WriteStore(d);
  p.Start();
  auto cookie = p.Login("admin", kPw);  // adds "Anmeldung von …" in front

  std::vector<store::Activity> acts;
  auto a = p.Get("/api/activity", cookie);
  ASSERT_EQ(a.status, 200);
  ASSERT_TRUE(json::Unmarshal(a.body, acts));
  ASSERT_EQ(acts.size(), 100u);
  EXPECT_EQ(acts[0].Text, "Anmeldung von 127.0.0.1");
  EXPECT_EQ(acts[1].Text, "Eintrag 0");
  EXPECT_EQ(acts[99].Text, "Eintrag 98");
  EXPECT_EQ(p.Get("/api/activity").status, 401);

  // without an agent: the feed still answers, the update log is null
  Feed f;
  auto fr = p.Get("/api/activity/feed", cookie);
  ASSERT_EQ(fr.status, 200) << fr.body;
  ASSERT_TRUE(json::Unmarshal(fr.body, f));
  EXPECT_TRUE(f.Jobs.is_array() && f.Jobs.as_array().empty()) << fr.body;
  ASSERT_EQ(f.Actions.size(), 40u);
  EXPECT_EQ(f.Actions[39].Text, "Eintrag 38");
  EXPECT_EQ(p.Get("/api/updates/log", cookie).body, "null\n");
  auto noAgent = p.Get("/api/jobs/1-1", cookie);
  EXPECT_EQ(noAgent.status, 404);

  p.StartAgent();
  auto j = p.Get("/api/jobs/1-1", cookie);
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(j.body, "{\"error\":\"Job nicht gefunden (Agent neu gestartet?)\"}\n");
  fr = p.Get("/api/activity/feed", cookie);
  ASSERT_TRUE(json::Unmarshal(fr.body, f));
  EXPECT_TRUE(f.Jobs.is_array()) << fr.body;
}

}  // namespace
}  // namespace panel::webtest

// The dashboard, system pages and account routes of the real executable,
// with the agent stopped and with the agent running in test mode.
#include <gtest/gtest.h>

#include "api_harness.h"

namespace panel::webtest {
namespace {

const char* kPw = "richtig-geheim-1";

// A body that does not parse is recorded as a non-fatal failure showing that body, and a default
// Value is returned so the callers' accessors still get a value.
json::Value parse(const Reply& r) {
  auto j = json::Parse(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : json::Value();
}

// Returns the text of the first activity entry, which the checks below expect to be the action
// just made; a non-array or empty reply gives an empty string.
std::string activity(const Panel& p, const std::string& cookie) {
  auto j = parse(p.Get("/api/activity", cookie));
  return j.is_array() && !j.as_array().empty() ? std::string(j.as_array()[0].as_object().at("text").as_string())
                                               : "";
}

TEST(ApiSystem, AgentStoppedThenRunning) {
  Panel p;
  auto d = Panel::WithAdmin(kPw);
  p.WriteStore(d);
  p.Start();
  auto cookie = p.Login("admin", kPw);

  // without an agent the dashboard still answers; reads give 502, changes 400
  auto dash = p.Get("/api/dashboard", cookie);
  ASSERT_EQ(dash.status, 200) << dash.body;
  // The key order of the dashboard object is checked: sys, panel_update, services and agent_error
  // come first, and version and level come last.
  auto o = parse(dash).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys.front(), "sys");
  EXPECT_EQ(keys[1], "panel_update");
  EXPECT_EQ(keys[2], "services");
  EXPECT_EQ(keys[3], "agent_error");
  EXPECT_EQ(keys[keys.size() - 2], "version");
  EXPECT_EQ(keys.back(), "level");
  // Without an agent, services is null rather than an empty array.
  EXPECT_TRUE(o.at("services").is_null());
  EXPECT_FALSE(o.contains("apt"));  // no package check has succeeded yet
  EXPECT_EQ(o.at("level"), "17");
  EXPECT_GT(o.at("sys").as_object().at("mem_total").to_number<double>(), 0);
  // The agent error text is kept because every failed route below must repeat exactly this
  // message.
  const std::string agentError(o.at("agent_error").as_string());
  EXPECT_FALSE(agentError.empty());

  // Each read route answers 502 with a body of the error object holding the agent message as a
  // marshalled JSON string, followed by a newline.
  for (const char* path : {"/api/services", "/api/firewall", "/api/system/info", "/api/system/ips"}) {
    auto r = p.Get(path, cookie);
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, "{\"error\":" + json::Marshal(agentError) + "}\n") << path;
  }
  // A well-formed change gives 400 carrying the agent error, while a JSON array in place of an
  // object fails with the generic invalid-request message instead.
  auto add = p.Post("/api/firewall/rules", R"({"action":"allow","port":"8080"})", cookie);
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, "{\"error\":" + json::Marshal(agentError) + "}\n");
  auto arr = p.Post("/api/firewall/rules", R"(["allow"])", cookie);
  EXPECT_EQ(arr.status, 400);
  EXPECT_EQ(arr.body, "{\"error\":\"ungültige Anfrage\"}\n");

  // with the agent in test mode: one route of each page
  p.StartAgent();
  auto fw = p.Get("/api/firewall", cookie);
  ASSERT_EQ(fw.status, 200) << fw.body;
  EXPECT_EQ(fw.Header("Content-Type"), "application/json");
  add = p.Post("/api/firewall/rules", R"({"action":"allow","port":"8080","proto":"tcp","comment":"Test"})", cookie);
  EXPECT_EQ(add.status, 200) << add.body;
  // The rule added just before must be the newest activity entry, and the firewall listing must
  // then contain its port.
  EXPECT_EQ(activity(p, cookie), "Firewall-Regel hinzugefügt");
  EXPECT_NE(p.Get("/api/firewall", cookie).body.find("8080"), std::string::npos);

  dash = p.Get("/api/dashboard", cookie);
  o = parse(dash).as_object();
  // With the agent running, agent_error is left out of the dashboard entirely instead of being
  // sent empty.
  EXPECT_FALSE(o.contains("agent_error")) << dash.body;
  ASSERT_TRUE(o.at("services").is_array()) << dash.body;
  EXPECT_EQ(o.at("services").as_array().size(), 3u);  // ssh, cron, fail2ban
  EXPECT_EQ(p.Get("/api/services", cookie).status, 200);
  EXPECT_EQ(p.Get("/api/services/ssh", cookie).status, 200);
  auto act = p.Post("/api/services/action", R"({"name":"cron","op":"restart"})", cookie);
  EXPECT_EQ(act.status, 200) << act.body;
  EXPECT_EQ(activity(p, cookie), "Dienst cron: restart");
  EXPECT_EQ(p.Get("/api/system/ips", cookie).status, 200);
  auto info = p.Get("/api/system/info", cookie);
  ASSERT_EQ(info.status, 200) << info.body;
  auto io = parse(info).as_object();
  EXPECT_TRUE(io.contains("hostname") && io.contains("sys") && io.contains("panel")) << info.body;
  auto comps = parse(p.Get("/api/system/components", cookie));
  // A non-array reply counts as 0, so a wrong shape shows up as a failed comparison and not as a
  // throw.
  EXPECT_EQ(comps.is_array() ? comps.as_array().size() : 0u, 8u);
  EXPECT_EQ(p.Get("/api/system/timezones", cookie).status, 200);
  // Each change route with its request body and the activity text it must leave as the newest
  // entry.
  struct {
    const char* path;
    const char* body;
    const char* activity;
  } changes[] = {
      {"/api/system/time", R"({"timezone":"Europe/Berlin"})", "Systemzeit geändert"},
      {"/api/system/dns", R"({"servers":["9.9.9.9"]})", "DNS-Server geändert"},
      {"/api/system/power", R"({"op":"cancel"})", "Neustart/Herunterfahren abgebrochen"},
  };
  for (const auto& c : changes) {
    auto r = p.Post(c.path, c.body, cookie);
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(activity(p, cookie), c.activity) << c.path;
  }
  auto kill1 = p.Post("/api/tasks/1/kill", R"({"signal":"KILL"})", cookie);
  // Killing task 1 is refused with 400 even with the agent running.
  EXPECT_EQ(kill1.status, 400) << kill1.body;

  auto tasks = p.Get("/api/tasks", cookie);
  ASSERT_EQ(tasks.status, 200);
  // The task list must report more than one process.
  EXPECT_GT(parse(tasks).as_object().at("procs").as_array().size(), 1u);

  auto notes = parse(p.Get("/api/changelog", cookie)).as_object();
  // The changelog's current level matches the dashboard level of 17; there are 18 entries, and the
  // first one carries level 17.
  EXPECT_EQ(notes.at("current"), "17");
  EXPECT_EQ(notes.at("version"), "0.10.2");
  EXPECT_EQ(notes.at("entries").as_array().size(), 18u);
  EXPECT_EQ(notes.at("entries").as_array()[0].as_object().at("level"), 17);
}

TEST(ApiSystem, ContactAndPasswordChange) {
  Panel p;
  p.WriteStore(Panel::WithAdmin(kPw));
  p.Start();
  auto mine = p.Login("admin", kPw);
  // Two sessions of the same user, so the checks after the password change can tell the session
  // that made the change apart from the other one.
  auto other = p.Login("admin", kPw);

  auto empty = p.Get("/api/account/contact", mine);
  // Before anything is saved, the reply holds all eight contact fields as empty strings in this
  // order, followed by a newline.
  EXPECT_EQ(empty.body,
            R"({"name":"","company":"","email":"","phone":"","street":"","zip":"","city":"","country":""})"
            "\n");
  // An address with a display name in front is refused with a fixed German message.
  auto bad = p.Post("/api/account/contact", R"({"email":"Erika <e@example.com>"})", mine);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"ungültige E-Mail-Adresse\"}\n");
  // The key Name with a capital N is still taken as the name and trimmed to Erika, and a later
  // read returns exactly the body of the save reply.
  auto ok = p.Post("/api/account/contact", R"({"Name":"  Erika  ","email":"e@example.com","phone":"+49 30"})", mine);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(p.Get("/api/account/contact", mine).body, ok.body);
  EXPECT_NE(ok.body.find("\"name\":\"Erika\""), std::string::npos);

  auto pw = p.Post("/api/account/password", R"({"old":")" + std::string(kPw) + R"(","new":"ganz-neues-pw"})", mine);
  ASSERT_EQ(pw.status, 200) << pw.body;
  // After the password change, the other session gets 401 while the session that made the change
  // still works.
  EXPECT_EQ(p.Get("/api/me", other).status, 401);
  EXPECT_EQ(p.Get("/api/me", mine).status, 200);
  p.Login("admin", "ganz-neues-pw");
}

}  // namespace
}  // namespace panel::webtest

/*
 * Checks the dashboard and system routes against a scripted FakeAgent served through RoutePanel.
 * The table test builds a fresh agent and panel for each case, registers both route sets, sends
 * one request and compares the status, the body, the single agent call with its parameters and the
 * last activity entry. Further tests check that the firewall's needed ports come from the product
 * hook and not the request, that system information gets live figures appended, how the dashboard
 * is put together from the agent, the store and the product hook, and which path values
 * PidFromPath accepts.
 */
#include "web/routes_system.h"

#include <gtest/gtest.h>

#include "support/fake_agent.h"
#include "support/route_panel.h"

namespace panel::web {
namespace {

using panel::testing::FakeAgent;
using testing::RoutePanel;

// The cases expect this error as 502 on reads (services, firewall, system info) but as 400 on a
// change (a rule added while the agent is down).
const Error kDown("Agent nicht erreichbar: connect: no such file or directory", ErrorKind::Unavailable);

// Every route of the system pages against a scripted agent: what reaches the
// agent, the status and body that come back, and the activity entry.
TEST(SystemRoutes, StatusesTextsAndActivity) {
  // One request and everything expected from it; a case with action nullptr is rejected by the
  // route before the agent is reached.
  struct {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    const char* action;   // nullptr: the agent must not be asked
    // An empty string still counts as success: service.action is called without a data pointer, so
    // its reply text is never used.
    const char* reply;    // data; nullptr with err set for a failure
    Error err;
    int status;
    // Bodies written through WriteJSON end in "\n", while agent data passed on through WriteRaw
    // (service detail, firewall, forwarded GETs and POSTs) comes back byte for byte without one.
    std::string want;     // reply body
    // Compared with value_or(""), so a call without parameters and an empty expected string match.
    std::string params;   // sent to the agent
    // Expected in the form "user: text", prefixed with the signed-in user's name.
    const char* activity;  // "" for none
  } cases[] = {
      {"services", "GET", "/api/services", "", "services.list", R"([{"name":"ssh","active":"active"}])", {}, 200,
       "[{\"name\":\"ssh\",\"active\":\"active\"}]\n", "", ""},
      {"services, agent down", "GET", "/api/services", "", "services.list", nullptr, kDown, 502,
       R"({"error":"Agent nicht erreichbar: connect: no such file or directory"})" "\n", "", ""},
      {"service action", "POST", "/api/services/action", R"({"NAME":"fail2ban","op":"restart"})", "service.action",
       "", {}, 200, "{\"ok\":true}\n", R"({"name":"fail2ban","op":"restart"})", "erika: Dienst fail2ban: restart"},
      {"service action refused", "POST", "/api/services/action", R"({"name":"nginx","op":"stop"})",
       "service.action", nullptr, Error("Dienst ist nicht freigegeben"), 400,
       "{\"error\":\"Dienst ist nicht freigegeben\"}\n", R"({"name":"nginx","op":"stop"})", ""},
      {"service action, bad body", "POST", "/api/services/action", R"({"name":7})", nullptr, nullptr, {}, 400,
       "{\"error\":\"ungültige Anfrage\"}\n", "", ""},
      {"service detail", "GET", "/api/services/ssh", "", "service.detail", R"({"name":"ssh","pid":"12"})", {}, 200,
       R"({"name":"ssh","pid":"12"})", R"({"name":"ssh"})", ""},
      {"service detail refused", "GET", "/api/services/nginx", "", "service.detail", nullptr,
       Error("Dienst ist nicht freigegeben"), 400, "{\"error\":\"Dienst ist nicht freigegeben\"}\n",
       R"({"name":"nginx"})", ""},
      {"firewall", "GET", "/api/firewall", "", "fw.status", R"({"active":true})", {}, 200, R"({"active":true})",
       R"({"needs":[]})", ""},
      {"firewall, agent down", "GET", "/api/firewall", "", "fw.status", nullptr, kDown, 502,
       R"({"error":"Agent nicht erreichbar: connect: no such file or directory"})" "\n", R"({"needs":[]})", ""},
      {"firewall enable: the job logs, not the route", "POST", "/api/firewall/enable",
       R"({"on":true,"needs":[{"port":"3306/tcp","comment":"x"}]})", "fw.enable", R"({"job":"1-2"})", {}, 200,
       R"({"job":"1-2"})", R"({"on":true,"needs":[]})", ""},
      {"rule as an array", "POST", "/api/firewall/rules", R"(["allow","80"])", nullptr, nullptr, {}, 400,
       "{\"error\":\"ungültige Anfrage\"}\n", "", ""},
      {"rule added", "POST", "/api/firewall/rules", R"({"action":"allow","port":"8080"})", "fw.add",
       R"({"ok":true})", {}, 200, R"({"ok":true})", R"({"action":"allow","port":"8080"})",
       "erika: Firewall-Regel hinzugefügt"},
      {"rule, agent down", "POST", "/api/firewall/rules", R"({"action":"allow","port":"8080"})", "fw.add",
       nullptr, kDown, 400, R"({"error":"Agent nicht erreichbar: connect: no such file or directory"})" "\n",
       R"({"action":"allow","port":"8080"})", ""},
      {"rule deleted", "POST", "/api/firewall/rules/delete", R"({"num":3,"raw":"[ 3] 80 ALLOW IN Anywhere"})",
       "fw.delete", R"({"ok":true})", {}, 200, R"({"ok":true})",
       R"({"num":3,"raw":"[ 3] 80 ALLOW IN Anywhere"})", "erika: Firewall-Regel gelöscht"},
      {"addresses", "GET", "/api/system/ips", "", "net.list", "[]", {}, 200, "[]", "", ""},
      {"extra addresses", "POST", "/api/system/ips", R"({"IFACE":"eth0","addrs":["192.0.2.5/24"],"x":1})",
       "net.extra", R"({"ok":true})", {}, 200, R"({"ok":true})", R"({"iface":"eth0","addrs":["192.0.2.5/24"]})",
       "erika: Zusätzliche IP-Adressen auf eth0 gespeichert"},
      {"extra addresses, wrong type", "POST", "/api/system/ips", R"({"iface":"eth0","addrs":"192.0.2.5"})",
       nullptr, nullptr, {}, 400, "{\"error\":\"ungültige Anfrage\"}\n", "", ""},
      {"components", "GET", "/api/system/components", "", "system.components", "null", {}, 200, "null", "", ""},
      {"time zones", "GET", "/api/system/timezones", "", "system.timezones", R"(["UTC"])", {}, 200, R"(["UTC"])",
       "", ""},
      {"time", "POST", "/api/system/time", R"({"timezone":"Europe/Berlin","ntp":true})", "system.time",
       R"({"timezone":"Europe/Berlin"})", {}, 200, R"({"timezone":"Europe/Berlin"})",
       R"({"timezone":"Europe/Berlin","ntp":true})", "erika: Systemzeit geändert"},
      {"time refused", "POST", "/api/system/time", R"({"timezone":"Mars/Olympus"})", "system.time", nullptr,
       Error("unbekannte Zeitzone"), 400, "{\"error\":\"unbekannte Zeitzone\"}\n", R"({"timezone":"Mars/Olympus"})",
       ""},
      {"dns: any JSON value goes on", "POST", "/api/system/dns", R"(["1.1.1.1"])", "system.dns", "{}", {}, 200, "{}",
       R"(["1.1.1.1"])", "erika: DNS-Server geändert"},
      {"dns, not JSON", "POST", "/api/system/dns", "{\"servers\":", nullptr, nullptr, {}, 400,
       "{\"error\":\"ungültige Anfrage\"}\n", "", ""},
      {"reboot", "POST", "/api/system/power", R"({"op":"reboot"})", "system.power",
       R"({"scheduled":true,"mode":"reboot","at":"2026-12-16T16:01:00+01:00"})", {}, 200,
       "{\"scheduled\":true,\"mode\":\"reboot\",\"at\":\"2026-12-16T16:01:00+01:00\"}\n", R"({"op":"reboot"})",
       "erika: Server-Neustart in 1 Minute angesetzt"},
      {"power-off", "POST", "/api/system/power", R"({"op":"poweroff"})", "system.power", R"({"scheduled":true})",
       {}, 200, "{\"scheduled\":true}\n", R"({"op":"poweroff"})", "erika: Herunterfahren in 1 Minute angesetzt"},
      {"cancel", "POST", "/api/system/power", R"({"op":"cancel"})", "system.power", R"({"scheduled":false})", {},
       200, "{\"scheduled\":false}\n", R"({"op":"cancel"})", "erika: Neustart/Herunterfahren abgebrochen"},
      {"power, bad body", "POST", "/api/system/power", "[]", nullptr, nullptr, {}, 400,
       "{\"error\":\"ungültige Anfrage\"}\n", "", ""},
      {"kill: not a number is pid 0", "POST", "/api/tasks/abc/kill", "", "task.kill", nullptr,
       Error("dieser Prozess kann nicht beendet werden"), 400,
       "{\"error\":\"dieser Prozess kann nicht beendet werden\"}\n", R"({"pid":0,"signal":""})", ""},
      {"kill: a sign is no pid", "POST", "/api/tasks/-1/kill", R"({"signal":"KILL"})", "task.kill", nullptr,
       Error("dieser Prozess kann nicht beendet werden"), 400,
       "{\"error\":\"dieser Prozess kann nicht beendet werden\"}\n", R"({"pid":0,"signal":"KILL"})", ""},
      {"kill with KILL", "POST", "/api/tasks/4321/kill", R"({"signal":"KILL"})", "task.kill", R"({"ok":true})", {},
       200, "{\"ok\":true}\n", R"({"pid":4321,"signal":"KILL"})", "erika: Prozess 4321 beendet (KILL)"},
      {"kill with kill is TERM", "POST", "/api/tasks/4321/kill", R"({"signal":"kill"})", "task.kill",
       R"({"ok":true})", {}, 200, "{\"ok\":true}\n", R"({"pid":4321,"signal":"kill"})",
       "erika: Prozess 4321 beendet (TERM)"},
      {"kill without a body", "POST", "/api/tasks/77/kill", "", "task.kill", R"({"ok":true})", {}, 200,
       "{\"ok\":true}\n", R"({"pid":77,"signal":""})", "erika: Prozess 77 beendet (TERM)"},
      {"system information, agent down", "GET", "/api/system/info", "", "system.info", nullptr, kDown, 502,
       R"({"error":"Agent nicht erreichbar: connect: no such file or directory"})" "\n", "", ""},
  };
  // A new agent and panel per case keep Calls() and LastActivity() limited to this one request.
  for (const auto& c : cases) {
    auto agent = std::make_shared<FakeAgent>();
    // Unscripted actions are left unset on purpose: for a case without an action, the check below
    // expects the agent to see no call at all.
    if (c.action) {
      if (c.reply) agent->Reply(c.action, c.reply);
      else agent->Fail(c.action, c.err);
    }
    RoutePanel p(agent);
    AddDashboardRoutes(p.S(), p.R());
    AddSystemRoutes(p.S(), p.R());
    // In the expected parameters, upper-case keys such as "NAME" and "IFACE" are still read, an
    // unknown member like "x" is dropped, and a firewall-enable body's own "needs" are replaced by
    // the product's (empty here).
    auto w = p.Do(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
    auto calls = agent->Calls();
    if (!c.action) {
      EXPECT_TRUE(calls.empty()) << c.name;
    } else {
      // Each route makes exactly one agent call; ASSERT stops this case before calls[0] is read
      // when the count is off.
      ASSERT_EQ(calls.size(), 1u) << c.name;
      EXPECT_EQ(calls[0].action, c.action) << c.name;
      EXPECT_EQ(calls[0].params.value_or(""), c.params) << c.name;
    }
    // Failed changes expect "", because every handler logs only after the agent call succeeded.
    EXPECT_EQ(p.LastActivity(), c.activity) << c.name;
  }
}

// The firewall's needed ports come from the product's records, never from
// the request.
TEST(SystemRoutes, FirewallNeedsComeFromTheProductsRecords) {
  // Both firewall actions are scripted so that the single panel sees a status read followed by an
  // enable.
  auto agent = std::make_shared<FakeAgent>();
  agent->Reply("fw.status", "{}");
  agent->Reply("fw.enable", R"({"job":"1-2"})");
  Product prod;
  // The product hook is the only source of needs; the request below asks for 22/tcp, and that port
  // must not reach the agent.
  prod.FirewallNeeds = [](Server&) { return std::vector<system::FWNeed>{{"25565/tcp", "Gameserver 3fa91c"}}; };
  RoutePanel p(agent, prod);
  AddSystemRoutes(p.S(), p.R());
  ASSERT_EQ(p.Do("GET", "/api/firewall").status, 200);
  ASSERT_EQ(p.Do("POST", "/api/firewall/enable", R"({"on":true,"needs":[{"port":"22/tcp"}]})").status, 200);
  auto calls = agent->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // fw.status gets the hook's needs even though a GET carries no body.
  EXPECT_EQ(calls[0].params.value_or(""), R"({"needs":[{"port":"25565/tcp","comment":"Gameserver 3fa91c"}]})");
  // The request's "on" survives, while its "needs" array is overwritten by the hook's list.
  EXPECT_EQ(calls[1].params.value_or(""),
            R"({"on":true,"needs":[{"port":"25565/tcp","comment":"Gameserver 3fa91c"}]})");
}

TEST(SystemRoutes, SystemInformationAddsTheLiveFigures) {
  auto agent = std::make_shared<FakeAgent>();
  agent->Reply("system.info", R"({"hostname":"box","cores":2})");
  RoutePanel p(agent);
  AddSystemRoutes(p.S(), p.R());
  auto w = p.Do("GET", "/api/system/info");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = json::Parse(w.body).value().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  // Key order shows the agent's members kept first, with "sys" and "panel" appended after them.
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "cores", "sys", "panel"}));
  // "panel" is built from DisplayName, Version and BuildLevel.
  EXPECT_EQ(json::Marshal(j.at("panel")), R"({"name":"Velmora Zuva","version":"0.10.2","level":"17"})");
  // "sys" comes from the panel's own readSysInfo; mem_total is one of its members.
  EXPECT_TRUE(j.at("sys").as_object().contains("mem_total"));

  // An agent reply that parses but is not an object is answered with 502, not passed on.
  agent->Reply("system.info", R"(["kein Objekt"])");
  EXPECT_EQ(p.Do("GET", "/api/system/info").status, 502);
}

// The dashboard: every member in order, the product's figures before the
// version, the update steps above the installed level only, and the package
// check once one has succeeded.
TEST(SystemRoutes, Dashboard) {
  // The first request runs with an empty store: no "apt" member appears and "panel_update" shows
  // the update info at its zero values.
  auto agent = std::make_shared<FakeAgent>();
  agent->Reply("services.list", R"([{"name":"ssh","active":"active","enabled":"enabled"}])");
  Product prod;
  // The product hook inserts "game"; the key order checked below puts it after the agent's
  // services and before "version" and "level".
  prod.Dashboard = [](Server&, boost::json::object& o) { o["game"] = boost::json::object{{"total", 2}, {"running", 1}}; };
  RoutePanel p(agent, prod);
  AddDashboardRoutes(p.S(), p.R());
  auto keysOf = [](const boost::json::object& o) {
    std::vector<std::string> k;
    for (const auto& kv : o) k.emplace_back(kv.key());
    return k;
  };

  auto w = p.Do("GET", "/api/dashboard");
  ASSERT_EQ(w.status, 200);
  auto o = json::Parse(w.body).value().as_object();
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"sys", "panel_update", "services", "game", "version", "level"}));
  EXPECT_EQ(json::Marshal(o.at("panel_update")),
            R"({"latest":{"type":"","version":"","level":0,"requires":0,"notes":"","url":"","file":"","sha256":"","size":0},"steps":[],"checked":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(json::Marshal(o.at("game")), R"({"total":2,"running":1})");
  EXPECT_EQ(o.at("version"), "0.10.2");

  ASSERT_TRUE(p.S().Store().Update([](store::Data& d) -> Status {
    // Three steps at levels 17, 18 and 19 against installed level 17: only 18 and 19 remain, which
    // the size check of 2 below confirms.
    d.Settings["update_info"] =
        R"({"latest":{"version":"0.11.0","level":19},"steps":[{"level":17},{"level":18,"version":"0.10.3"},{"level":19}],"checked":"2026-12-16T10:00:00Z"})";
    // "reboot_required" holds a string where a bool belongs; decodeLenient decodes member by
    // member, so packages and checked still come through and only the flag stays false.
    d.Settings["apt_result"] = R"({"packages":[{"name":"openssl","from":"1","to":"2","security":true}],"reboot_required":"ja","checked":"2026-12-16T09:00:00Z"})";
    return {};
  }));
  // An agent failure does not fail the dashboard: it still answers 200 with "services" null and
  // "agent_error" holding the error text.
  agent->Fail("services.list", kDown);
  w = p.Do("GET", "/api/dashboard");
  ASSERT_EQ(w.status, 200);
  o = json::Parse(w.body).value().as_object();
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"sys", "panel_update", "services", "agent_error", "apt", "game",
                                                 "version", "level"}));
  EXPECT_TRUE(o.at("services").is_null());
  EXPECT_EQ(std::string(o.at("agent_error").as_string()), kDown.text);
  auto& upd = o.at("panel_update").as_object();
  EXPECT_EQ(upd.at("steps").as_array().size(), 2u);
  EXPECT_EQ(upd.at("latest").as_object().at("level"), 19);
  // the packages parsed; the broken flag stays false
  EXPECT_EQ(json::Marshal(o.at("apt")),
            R"({"packages":[{"name":"openssl","from":"1","to":"2","security":true}],"reboot_required":false,"checked":"2026-12-16T09:00:00Z"})");
}

// 2147483647 (INT32_MAX) is the largest pid kept and 2147483648 is 0; the 23-digit value fails in
// from_chars, and signs, blanks and trailing text fail the digit check first.
TEST(SystemRoutes, PidFromPath) {
  struct {
    const char* v;
    int64_t pid;
  } cases[] = {{"1234", 1234}, {"0", 0}, {"", 0}, {"-1", 0}, {"+5", 0}, {" 5", 0}, {"5x", 0},
               {"2147483647", 2147483647}, {"2147483648", 0}, {"99999999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(PidFromPath(c.v), c.pid) << c.v;
}

}  // namespace
}  // namespace panel::web

/*
 * Drives the four routes through a RoutePanel, with a fake agent whose answers are scripted per
 * method and a fake profile service on loopback. Each test builds a panel holding one server,
 * scripts the agent, sends requests, and checks the status, the exact JSON body, the params the
 * agent received and the last activity line. Together they cover settings reads and saves with the
 * restart flag, refusals that stop before the agent, the player lists, each player change's
 * activity text, and the profile lookup with its failure modes.
 */
#include "game/web/serverconfig.h"

#include <gtest/gtest.h>

#include "support/fake_agent.h"
#include "support/fake_vendor.h"
#include "support/route_panel.h"

namespace panel::game::web {
namespace {

using panel::testing::FakeAgent;
using panel::testing::FakeVendor;
using panel::testing::VendorAnswer;
using panel::testing::VendorCall;
using panel::web::testing::RoutePanel;

// kActive reports the server running since a fixed start time; kStopped reports it inactive with
// an empty start time.
constexpr const char* kActive = R"({"3fa91c":{"active":"active","memory":1,"since":"2026-12-17T09:00:00Z"}})";
constexpr const char* kStopped = R"({"3fa91c":{"active":"inactive","memory":0,"since":""}})";

// The Update status is discarded. The lookup defaults to an empty function, so it suits only tests
// where the agent never answers NeedProfile.
struct panelWithServer {
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  RoutePanel p{agent};
  explicit panelWithServer(ProfileLookup lookup = {}) {
    (void)p.S().Store().Update([](store::Data& d) -> panel::Status {
      store::GameServer g;
      g.ID = "3fa91c", g.Name = "Insel", g.Game = "paper", g.Port = 25570, g.RAM = 2048;
      d.Servers.push_back(g);
      return {};
    });
    AddServerConfigRoutes(p.S(), p.R(), std::move(lookup));
  }
};

TEST(ServerSettings, ReadSaveAndRestartNeeded) {
  panelWithServer t;
  t.agent->Reply("gs.settings.get", R"({"entries":[{"key":"motd","value":"Hallo"},{"key":"server-port","value":"25570"}]})");
  t.agent->Reply("gs.status", kActive);
  // An empty reply makes the save succeed without a body.
  t.agent->Reply("gs.settings.set", "");

  auto w = t.p.Do("GET", "/api/game/servers/3fa91c/settings");
  ASSERT_EQ(w.status, 200) << w.body;
  // restart_needed is false because nothing has been saved yet, although the server runs.
  EXPECT_EQ(w.body,
            R"({"entries":[{"key":"motd","value":"Hallo"},{"key":"server-port","value":"25570"}],"missing":false,)"
            R"("owned":["server-port","rcon.port","query.port"],"running":true,"restart_needed":false})" "\n");

  w = t.p.Do("POST", "/api/game/servers/3fa91c/settings",
             R"({"set":[{"key":"difficulty","value":"hard"},{"key":"pvp","value":"false"}],"remove":["old-key"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  // true because kActive reports the server running at the time of the save.
  EXPECT_EQ(w.body, "{\"ok\":true,\"restart_needed\":true}\n");
  EXPECT_EQ(t.agent->Calls("gs.settings.set").back().params,
            R"({"id":"3fa91c","set":[{"key":"difficulty","value":"hard"},{"key":"pvp","value":"false"}],"remove":["old-key"]})");
  // The prefix is the panel's test user. Set keys come first, then removed keys with their suffix.
  EXPECT_EQ(t.p.LastActivity(),
            "erika: Einstellungen von Gameserver \u201eInsel\u201c geändert: difficulty, pvp, old-key (entfernt)");
  // until the server starts again
  w = t.p.Do("GET", "/api/game/servers/3fa91c/settings");
  // Still true: kActive's start time lies before the save.
  EXPECT_NE(w.body.find("\"restart_needed\":true"), std::string::npos) << w.body;
  // A start time later than the save clears the flag.
  t.agent->Reply("gs.status", R"({"3fa91c":{"active":"active","memory":1,"since":"2099-01-01T00:00:00Z"}})");
  w = t.p.Do("GET", "/api/game/servers/3fa91c/settings");
  EXPECT_NE(w.body.find("\"restart_needed\":false"), std::string::npos) << w.body;
}

TEST(ServerSettings, Refusals) {
  panelWithServer t;
  t.agent->Reply("gs.status", kStopped);
  // Only difficulty reaches the agent here; the test expects its error text to come back with
  // status 400.
  t.agent->Fail("gs.settings.set", Error("difficulty muss peaceful, easy, normal oder hard sein"));
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/api/game/servers/ffffff/settings", "", 404, "{\"error\":\"Server nicht gefunden\"}\n"},
      {"POST", "/api/game/servers/3fa91c/settings", R"({"set":[{"key":"server-port","value":"22"}]})", 400,
       "{\"error\":\"server-port wird vom Panel verwaltet und kann hier nicht geändert werden\"}\n"},
      {"POST", "/api/game/servers/3fa91c/settings", R"({"set":[]})", 400, "{\"error\":\"keine Änderung\"}\n"},
      {"POST", "/api/game/servers/3fa91c/settings", R"({"set":"x"})", 400, "{\"error\":\"ungültige Anfrage\"}\n"},
      {"POST", "/api/game/servers/3fa91c/settings", R"({"set":[{"key":"difficulty","value":"sehr"}]})", 400,
       "{\"error\":\"difficulty muss peaceful, easy, normal oder hard sein\"}\n"},
      {"GET", "/api/game/servers/3fa91c/settings", "", 502, ""},
  };
  // "set":"x" fails to parse, so it gets the generic request error. gs.settings.get has no
  // scripted answer here, and the last case expects 502 with the body left unchecked.
  for (const auto& c : cases) {
    auto w = t.p.Do(c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.body, c.want) << c.body;
    }
  }
  // Only the difficulty case reaches the agent; every other refusal stops earlier.
  EXPECT_EQ(t.agent->Calls("gs.settings.set").size(), 1u);
  // No refused request writes an activity line.
  EXPECT_EQ(t.p.LastActivity(), "");
}

TEST(ServerPlayers, ListsWithOnlinePlayersOfARunningServer) {
  panelWithServer t;
  // "running":true is what makes the route also ask gs.players.
  t.agent->Reply("gs.players.lists", R"({"running":true,"online_mode":true,"op_level":4,"whitelist":[{"name":"Anna","uuid":"u"}]})");
  t.agent->Reply("gs.players", R"({"online":1,"max":20,"names":["Anna"]})");
  auto w = t.p.Do("GET", "/api/game/servers/3fa91c/players");
  ASSERT_EQ(w.status, 200) << w.body;
  // The lists' fields sit at the top level of the reply.
  EXPECT_NE(w.body.find(R"("whitelist":[{"name":"Anna","uuid":"u"}])"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("online":{"online":1,"max":20,"names":["Anna"]})"), std::string::npos) << w.body;
}

TEST(ServerPlayers, ChangesAndTheirActivity) {
  panelWithServer t;
  t.agent->Reply("gs.players.change", R"({"done":true,"via":"console"})");
  struct Case {
    std::string body, params, activity;
  } cases[] = {
      {R"({"op":"whitelist-add","name":"Alex"})", R"({"id":"3fa91c","op":"whitelist-add","name":"Alex"})",
       "erika: \u201eAlex\u201c zur Whitelist von Gameserver \u201eInsel\u201c hinzugefügt"},
      {R"({"op":"op","name":"Alex","level":2})", R"({"id":"3fa91c","op":"op","name":"Alex","level":2})",
       "erika: \u201eAlex\u201c auf Gameserver \u201eInsel\u201c zum Operator gemacht (Stufe 2)"},
      {R"({"op":"ban","name":"Alex","reason":"Spam"})", R"({"id":"3fa91c","op":"ban","name":"Alex","reason":"Spam"})",
       "erika: \u201eAlex\u201c auf Gameserver \u201eInsel\u201c gesperrt (Spam)"},
      {R"({"op":"pardon-ip","ip":"203.0.113.7"})", R"({"id":"3fa91c","op":"pardon-ip","ip":"203.0.113.7"})",
       "erika: Sperre der Adresse 203.0.113.7 auf Gameserver \u201eInsel\u201c aufgehoben"},
      {R"({"op":"kick","name":"Alex"})", R"({"id":"3fa91c","op":"kick","name":"Alex"})",
       "erika: \u201eAlex\u201c von Gameserver \u201eInsel\u201c geworfen"},
  };
  for (const auto& c : cases) {
    auto w = t.p.Do("POST", "/api/game/servers/3fa91c/players", c.body);
    ASSERT_EQ(w.status, 200) << c.body << " " << w.body;
    // Each expected params string holds only the fields the body set, so empty ones, the UUID
    // included, are left out of the call.
    EXPECT_EQ(t.agent->Calls("gs.players.change").back().params, c.params);
    EXPECT_EQ(t.p.LastActivity(), c.activity);
  }
  // Once the agent fails, its error text comes back with status 400.
  t.agent->Fail("gs.players.change", Error("Server läuft nicht"));
  auto w = t.p.Do("POST", "/api/game/servers/3fa91c/players", R"({"op":"kick","name":"Alex"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"Server läuft nicht\"}\n");
}

// A stopped server in online mode: the agent asks for the player's id, the
// panel fetches it from the profile service (a fake on loopback) and calls
// again with it; a service that has no such player or does not answer gives
// a German error and changes nothing.
TEST(ServerPlayers, ProfileServiceForAStoppedOnlineServer) {
  // Switches the fake service's behavior between requests.
  std::string mode = "ok";
  FakeVendor profiles([&](const VendorCall& c) {
    if (mode == "ok") return VendorAnswer::Json(R"({"id":"069a79f444e94726a5befca90e38aaf5","name":"Notch"})");
    if (mode == "unknown") return VendorAnswer::Json("", 204);
    if (mode == "redirect") {
      VendorAnswer a = VendorAnswer::Json("", 302);
      // With a plain http base no redirect is followed, so this 302 counts as no answer.
      a.headers = {{"Location", "ftp://example.com" + c.target}};
      return a;
    }
    VendorAnswer a;
    // Any other mode closes the connection without an answer.
    a.hang_up = true;
    return a;
  });
  panelWithServer t([&](const std::string& name) { return LookupProfile(profiles.base(), name); });
  t.agent->On("gs.players.change", [](const std::optional<std::string>& p) -> Result<std::string> {
    // The agent asks for a profile until the params carry a uuid.
    if (p->find("\"uuid\"") == std::string::npos) return std::string(R"({"done":false,"need_profile":true})");
    return std::string(R"({"done":true,"via":"file"})");
  });

  auto w = t.p.Do("POST", "/api/game/servers/3fa91c/players", R"({"op":"whitelist-add","name":"Notch"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true,\"via\":\"file\"}\n");
  auto calls = t.agent->Calls("gs.players.change");
  ASSERT_EQ(calls.size(), 2u);
  // The undashed id from the service arrives at the agent in dashed form.
  EXPECT_EQ(calls[1].params,
            R"({"id":"3fa91c","op":"whitelist-add","name":"Notch","uuid":"069a79f4-44e9-4726-a5be-fca90e38aaf5"})");
  EXPECT_EQ(profiles.Calls().back().target, "/users/profiles/minecraft/Notch");

  mode = "unknown";
  w = t.p.Do("POST", "/api/game/servers/3fa91c/players", R"({"op":"ban","name":"Niemand_1"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"Den Spieler \u201eNiemand_1\u201c kennt der Profildienst nicht\"}\n");
  for (const char* m : {"gone", "redirect"}) {
    mode = m;
    w = t.p.Do("POST", "/api/game/servers/3fa91c/players", R"({"op":"op","name":"Alex"})");
    EXPECT_EQ(w.status, 400) << m;
    EXPECT_NE(w.body.find("Der Profildienst (127.0.0.1) antwortet nicht"), std::string::npos) << m << w.body;
  }
  // The first request makes two calls; the unknown player and the two unreachable cases make one
  // each, for five in all.
  EXPECT_EQ(t.agent->Calls("gs.players.change").size(), 5u);  // no second call after a failed lookup

  // only https, or plain http to this machine
  auto bad = LookupProfile("http://profiles.example.com", "Alex");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("https erforderlich"), std::string::npos);
  // The name check fails before any request is sent.
  EXPECT_FALSE(LookupProfile(profiles.base(), "Alex/../x"));
}

}  // namespace
}  // namespace panel::game::web

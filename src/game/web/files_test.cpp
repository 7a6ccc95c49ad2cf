// The file manager's routes on a scripted agent: what reaches the agent,
// what the browser gets back, the activity entries, and the refusals that
// come before the agent is asked (unknown server, an upload without length)
// or after it answered wrongly (no descriptor beside the reply).
#include <gtest/gtest.h>

#include "game/web/gameweb.h"
#include "support/fake_agent.h"
#include "support/route_panel.h"

namespace panel::game::web {
namespace {

using panel::testing::FakeAgent;
using panel::web::testing::RoutePanel;

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    AddFileRoutes(p_.S(), p_.R(), Deps{});
    ASSERT_TRUE(p_.S().Store().Update([](store::Data& d) -> panel::Status {
      store::GameServer g;
      g.ID = "abc123", g.Name = "Survival", g.Game = "paper", g.Version = "1.21.4", g.Port = 25565, g.RAM = 2048;
      d.Servers.push_back(g);
      return {};
    }));
  }

  // A request of the logged-in user; sink: run the route's body sink first,
  // as the front door does, and stop there if it refuses.
  Response call(const std::string& method, const std::string& path, const std::string& query = "",
                const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {},
                bool sink = false) {
    Request q;
    q.method = method;
    q.path = path;
    q.query = query;
    q.body = body;
    q.headers.emplace("X-Requested-With", "panel");
    q.headers.emplace("Cookie", panel::web::SessionCookieName() + "=" + RoutePanel::kToken);
    for (auto& [k, v] : headers) q.headers.emplace(k, v);
    Response w;
    auto m = p_.R().Find(q);
    EXPECT_NE(m.handler, nullptr) << method << " " << path;
    if (!m.handler) return w;
    if (sink) {
      EXPECT_TRUE(m.body && m.body->sink);
      int fd = m.body->sink(q, w);
      if (fd < 0) return w;
      ::close(fd);
    }
    (*m.handler)(q, w);
    return w;
  }
  std::string params(const std::string& action) {
    auto c = agent_->Calls(action);
    return c.empty() ? "<none>" : c.back().params.value_or("");
  }

  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  RoutePanel p_{agent_};
};

TEST_F(FileRoutes, RelaysListAndTextAndLogsChanges) {
  agent_->Reply("gs.files.list", R"({"path":"world","entries":[]})");
  auto w = call("GET", "/api/game/servers/abc123/files", "path=world%2Fregion");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"path":"world","entries":[]})");
  EXPECT_EQ(params("gs.files.list"), R"({"id":"abc123","path":"world/region"})");

  agent_->Fail("gs.files.read", Error("Pfad führt über einen Link – nicht erlaubt"));
  EXPECT_EQ(call("GET", "/api/game/servers/abc123/files/text", "path=x").status, 400);
  agent_->Forget("gs.files.read");  // the agent cannot be reached: a failed read
  EXPECT_EQ(call("GET", "/api/game/servers/abc123/files/text", "path=x").status, 502);

  agent_->Reply("gs.files.write", R"({"content":"","version":"v2","size":3})");
  w = call("POST", "/api/game/servers/abc123/files/text", "",
           R"({"path":"server.properties","content":"a=b","version":"v1"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"v2\""), std::string::npos);
  EXPECT_EQ(params("gs.files.write"),
            R"({"id":"abc123","path":"server.properties","content":"a=b","version":"v1"})");
  EXPECT_EQ(p_.LastActivity(), "erika: Datei „server.properties“ gespeichert (Gameserver „Survival“)");

  agent_->Fail("gs.files.delete", Error("„world“ nicht gefunden", ErrorKind::NotFound));
  EXPECT_EQ(call("POST", "/api/game/servers/abc123/files/delete", "", R"({"path":"world"})").status, 404);
  agent_->Reply("gs.files.delete", "null");
  EXPECT_EQ(call("POST", "/api/game/servers/abc123/files/delete", "", R"({"path":"world"})").status, 200);
  EXPECT_EQ(p_.LastActivity(), "erika: „world“ gelöscht (Gameserver „Survival“)");
  agent_->Reply("gs.files.move", "null");
  EXPECT_EQ(call("POST", "/api/game/servers/abc123/files/move", "", R"({"from":"a.txt","to":"b/a.txt"})").status,
            200);
  EXPECT_EQ(p_.LastActivity(), "erika: „a.txt“ verschoben nach „b/a.txt“ (Gameserver „Survival“)");
  EXPECT_EQ(call("POST", "/api/game/servers/abc123/files/folder", "", "{kaputt").status, 400);
}

TEST_F(FileRoutes, RefusesBeforeAndAfterTheAgent) {
  // an unknown server: 404, the agent is never asked
  for (auto [m, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/game/servers/zzz999/files"},
           {"GET", "/api/game/servers/zzz999/files/download"},
           {"POST", "/api/game/servers/zzz999/files/delete"}}) {
    EXPECT_EQ(call(m, path, "", "{}").status, 404) << path;
  }
  EXPECT_EQ(call("PUT", "/api/game/servers/zzz999/files/upload", "path=a", "", {{"Content-Length", "3"}}, true).status,
            404);
  EXPECT_TRUE(agent_->Calls().empty());

  // an upload must announce its length
  auto w = call("PUT", "/api/game/servers/abc123/files/upload", "path=a", "", {}, true);
  EXPECT_EQ(w.status, 411);
  w = call("PUT", "/api/game/servers/abc123/files/upload", "path=a", "", {{"Content-Length", "-1"}}, true);
  EXPECT_EQ(w.status, 411);
  EXPECT_TRUE(agent_->Calls().empty());

  // an agent whose reply carries no descriptor is not trusted with the body
  agent_->Reply("gs.files.upload", R"({"token":"t1"})");
  w = call("PUT", "/api/game/servers/abc123/files/upload", "path=plugins%2Fa.jar&overwrite=1", "",
           {{"Content-Length", "2048"}}, true);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(params("gs.files.upload"), R"({"id":"abc123","path":"plugins/a.jar","size":2048,"overwrite":true})");
  agent_->Reply("gs.files.download", R"({"kind":"file","name":"a","size":1})");
  EXPECT_EQ(call("GET", "/api/game/servers/abc123/files/download", "path=a").status, 502);

  // a refusal of the agent before the body: its text, the body never read
  agent_->Fail("gs.files.upload", Error("„a.jar“ existiert bereits"));
  w = call("PUT", "/api/game/servers/abc123/files/upload", "path=a.jar", "", {{"Content-Length", "3"}}, true);
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("existiert bereits"), std::string::npos);
}

TEST_F(FileRoutes, UploadEndsWithTheAgentsCheck) {
  agent_->Reply("gs.files.upload.done", "null");
  Request q;
  q.method = "PUT";
  q.path = "/api/game/servers/abc123/files/upload";
  q.query = "path=plugins%2Fa.jar";
  q.sink_ref = "tok";
  q.headers.emplace("X-Requested-With", "panel");
  q.headers.emplace("Cookie", panel::web::SessionCookieName() + "=" + RoutePanel::kToken);
  Response w;
  auto m = p_.R().Find(q);
  ASSERT_NE(m.handler, nullptr);
  (*m.handler)(q, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(params("gs.files.upload.done"), R"({"id":"abc123","token":"tok"})");
  EXPECT_EQ(p_.LastActivity(), "erika: Datei „plugins/a.jar“ hochgeladen (Gameserver „Survival“)");
}

}  // namespace
}  // namespace panel::game::web

/*
 * Tests drive the game handlers directly: a temporary store, a FakeAgent with canned replies or
 * failures, and deps stubbed through the fixture. The watch stub keeps the last job ID and its
 * callback, so a test can end a job by calling done_ with a Job of its choice. Store, server and
 * handlers read the same now_ clock, and new servers always get one fixed ID, so bodies, agent
 * parameters and activity texts are compared byte for byte. Further TEST_F groups reopen the
 * namespace and reuse the same fixture.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "game/web/gameweb.h"
#include "support/fake_agent.h"
#include "web/vendor.h"

namespace panel::game::web {
namespace {

class GameRoutes : public ::testing::Test {
 protected:
  // mkdtemp makes a unique directory, which TearDown removes with everything in it.
  void SetUp() override {
    char tmpl[] = "/tmp/gameweb-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The store and the server share a clock lambda that reads now_, so a test changes time by
    // assigning now_.
    auto st = store::Store::Open(dir_, [this] { return now_; });
    ASSERT_TRUE(st) << st.error().text;
    srv_ = std::make_unique<Server>(
        std::move(*st), panel::web::Product{}, [this] { return now_; }, agent_);
    Deps d;
    // Only the most recent job is remembered; a later watch replaces done_.
    d.watch = [this](const std::string& job, std::function<void(const Job&)> done) {
      watched_ = job;
      done_ = std::move(done);
    };
    // The image list fails with imagesError_ when that is set, and otherwise returns images_. The
    // picture stub below works the same way.
    d.images = [this]() -> Result<std::vector<vendorImage>> {
      if (!imagesError_.empty()) return panel::Fail(imagesError_);
      return images_;
    };
    d.picture = [this](const std::string&) -> Result<std::pair<long, std::string>> {
      if (!pictureError_.empty()) return panel::Fail(pictureError_);
      return picture_;
    };
    // A fixed ID makes the created records and the gs.create parameters predictable.
    d.newID = [] { return std::string("c0ffee"); };
    h_ = std::make_unique<Handlers>(*srv_, d);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The new record has game paper, version 1.21.10, RAM 2048 and a fixed creation time; only the
  // ID, name and port vary.
  void addServer(const std::string& id, const std::string& name, int64_t port) {
    ASSERT_TRUE(srv_->Store().Update([&](store::Data& d) -> panel::Status {
      store::GameServer g;
      g.ID = id, g.Name = name, g.Game = "paper", g.Version = "1.21.10", g.Port = port, g.RAM = 2048;
      g.Created = Time::UnixUTC(1'700'000'000);
      d.Servers.push_back(g);
      return {};
    }));
  }
  store::Data data() {
    store::Data out;
    srv_->Store().View([&](const store::Data& d) { out = d; });
    return out;
  }
  // The parameters of the last call of action, "<none>" without one.
  std::string params(const std::string& action) {
    auto calls = agent_->Calls(action);
    return calls.empty() ? "<none>" : calls.back().params.value_or("");
  }
  std::string lastActivity() {
    auto d = data();
    // The front entry is the newest, which is the one each test checks right after an operation.
    return d.Activity.empty() ? "" : d.Activity.front().User + ": " + d.Activity.front().Text;
  }

  // The handler is called directly with the test user and an optional {id}. The method is only
  // stored; handlers do no routing on it.
  Response run(void (Handlers::*fn)(Request&, Response&), const std::string& method, const std::string& id = "",
               const std::string& body = "", const std::string& query = "") {
    Request r;
    r.method = method;
    r.body = body;
    r.query = query;
    r.user = "erika";
    if (!id.empty()) r.params["id"] = id;
    Response w;
    (h_.get()->*fn)(r, w);
    return w;
  }

  std::string dir_;
  Time now_ = Time::UnixUTC(1'750'000'000);
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Handlers> h_;
  std::shared_ptr<panel::testing::FakeAgent> agent_ = std::make_shared<panel::testing::FakeAgent>();
  std::string watched_;
  std::function<void(const Job&)> done_;
  std::vector<vendorImage> images_;
  std::string imagesError_, pictureError_;
  std::pair<long, std::string> picture_;
};

// This builds the exact body WriteError produces for a text, including the trailing newline.
std::string err(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

TEST_F(GameRoutes, Versions) {
  agent_->Reply("gs.versions", R"(["1.21.10","1.21.8"])");
  auto w = run(&Handlers::versions, "GET", "", "", "game=paper");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[\"1.21.10\",\"1.21.8\"]\n");
  EXPECT_EQ(params("gs.versions"), R"({"game":"paper"})");
  agent_->Fail("gs.versions", Error("Download-Server nicht erreichbar: x"));
  // The call without a query runs against the failing agent, whose text is returned verbatim with
  // 502.
  w = run(&Handlers::versions, "GET");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, err("Download-Server nicht erreichbar: x"));
}

// The firewall opens the ports of the stored records, TCP and UDP each.
TEST_F(GameRoutes, FirewallNeedsFromTheRecords) {
  addServer("aaaaaa", "A", 25570);
  addServer("bbbbbb", "B", 25571);
  std::vector<std::string> got;
  // The order follows the records, with TCP before UDP for each port.
  for (const auto& n : firewallNeeds(*srv_)) got.push_back(n.Port + " " + n.Comment);
  EXPECT_EQ(got, (std::vector<std::string>{"25570/tcp Gameserver aaaaaa", "25570/udp Gameserver aaaaaa",
                                           "25571/tcp Gameserver bbbbbb", "25571/udp Gameserver bbbbbb"}));
}

TEST_F(GameRoutes, ListWithStatusesAndNextPort) {
  addServer("aaaaaa", "Eins", 25565);
  addServer("bbbbbb", "Zwei", 25566);
  // Only aaaaaa has a status, so bbbbbb must show the default status with an empty active and
  // memory 0.
  agent_->Reply("gs.status", R"({"aaaaaa":{"active":"active","memory":5,"since":"2025-01-01T00:00:00Z"}})");
  auto w = run(&Handlers::list, "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(params("gs.status"), R"({"ids":["aaaaaa","bbbbbb"]})");
  const std::string created = Time::UnixUTC(1'700'000'000).Format();
  EXPECT_EQ(w.body, R"({"servers":[{"id":"aaaaaa","name":"Eins","game":"paper","version":"1.21.10","port":25565,)"
                    R"("ram":2048,"created":")" + created +
                        R"(","status":{"active":"active","memory":5,"since":"2025-01-01T00:00:00Z"}},)"
                        R"({"id":"bbbbbb","name":"Zwei","game":"paper","version":"1.21.10","port":25566,"ram":2048,)"
                        R"("created":")" + created + R"(","status":{"active":"","memory":0,"since":""}}],)"
                        R"("next_port":25567})"
                        "\n");
  // A failing agent still lists every record, with empty statuses.
  agent_->Forget("gs.status");
  w = run(&Handlers::list, "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find(R"("id":"aaaaaa","name":"Eins")"), std::string::npos);
  EXPECT_EQ(w.body.find(R"("active":"active")"), std::string::npos);
}

TEST_F(GameRoutes, CreateStatusesAndTexts) {
  addServer("aaaaaa", "Eins", 25565);
  addServer("bbbbbb", "Zwei", 25566);
  // The first image belongs to a single game and the second is "other", so only the second fits a
  // paper server. The 64-character checksums show where image_sha comes from.
  images_ = {{"0123456789abcdef", "vanilla", "Vanilla", "Insel", "", "", 10, std::string(64, 'b'), "", ""},
             {"1111111111111111", "other", "Alle", "Lobby", "", "", 10, std::string(64, 'c'), "", ""}};
  agent_->Reply("gs.create", R"({"job":"17-1"})");
  // Each row gives a body, the expected status, an exact reply (or "" to skip the check) and the
  // exact gs.create parameters (or "" when the agent must not be called).
  struct {
    const char* what;
    std::string body;
    int status;
    std::string reply;       // exact body, "" to skip
    std::string agentSpec;   // exact gs.create params, "" when not called
  } cases[] = {
      {"unreadable body", "{", 400, err("ungültige Anfrage"), ""},
      {"wrong type", R"({"port":"x"})", 400, err("ungültige Anfrage"), ""},
      {"port taken by a record", R"({"name":"N","port":25566})", 400,
       err("Port 25566 wird schon von einem anderen Server genutzt"), ""},
      {"next free port, own id and sha ignored",
       R"({"id":"zzzzzz","name":" N ","game":"paper","version":"latest","ram":1024,"eula":true,"image_sha":"x"})",
       202, "{\"job\":\"17-1\",\"id\":\"c0ffee\"}\n",
       R"({"id":"c0ffee","name":" N ","game":"paper","version":"latest","ram":1024,"port":25567,"eula":true})"},
      {"unknown image", R"({"game":"paper","image_id":"ffffffffffffffff"})", 400,
       err("Image nicht gefunden \u2013 ist der Image-Server erreichbar?"), ""},
      {"image of the other type", R"({"game":"paper","image_id":"0123456789abcdef"})", 400,
       err("Das Image ist für Vanilla \u2013 bitte den passenden Server-Typ wählen"), ""},
      {"image for any type, checksum from the list", R"({"game":"paper","image_id":"1111111111111111"})", 202, "",
       R"({"id":"c0ffee","name":"","game":"paper","version":"","ram":0,"port":25567,"eula":false,)"
       R"("image_id":"1111111111111111","image_sha":")" + std::string(64, 'c') + "\"}"},
  };
  for (const auto& c : cases) {
    // Calls are cleared per row, so params shows only this row's gs.create call.
    agent_->ClearCalls();
    auto w = run(&Handlers::create, "POST", "", c.body);
    EXPECT_EQ(w.status, c.status) << c.what << ": " << w.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body, c.reply) << c.what;
    }
    EXPECT_EQ(params("gs.create"), c.agentSpec.empty() ? "<none>" : c.agentSpec) << c.what;
  }
  // Only the 202 rows start a job, and each of them watched "17-1".
  EXPECT_EQ(watched_, "17-1");

  agent_->Fail("gs.create", Error("Arbeitsspeicher muss zwischen 512 MB und 64 GB liegen"));
  watched_.clear();
  auto w = run(&Handlers::create, "POST", "", R"({"ram":256})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, err("Arbeitsspeicher muss zwischen 512 MB und 64 GB liegen"));
  // A rejected creation has no job, so watched_ must stay cleared.
  EXPECT_EQ(watched_, "") << "no job, nothing watched";

  imagesError_ = "HTTP Bad Gateway";
  // A failing image list is reported like an unknown image, with the same text.
  w = run(&Handlers::create, "POST", "", R"({"game":"paper","image_id":"1111111111111111"})");
  EXPECT_EQ(w.body, err("Image nicht gefunden \u2013 ist der Image-Server erreichbar?"));
}

// With every port in kFirstPort..kLastPort taken, the panel sends port 0 and leaves the refusal to
// the agent, whose text comes back as a 400.
TEST_F(GameRoutes, AllPortsTakenLeavesTheRefusalToTheAgent) {
  ASSERT_TRUE(srv_->Store().Update([&](store::Data& d) -> panel::Status {
    for (int64_t p = kFirstPort; p <= kLastPort; ++p) {
      store::GameServer g;
      // IDs derived from the port as hex keep every filler record unique.
      g.ID = fmt::format("{:06x}", p), g.Name = "S", g.Port = p;
      d.Servers.push_back(g);
    }
    return {};
  }));
  EXPECT_EQ(h_->nextPort(), 0);
  agent_->Fail("gs.create", Error("Port muss zwischen 1024 und 65535 liegen"));
  auto w = run(&Handlers::create, "POST", "", R"({"name":"N"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, err("Port muss zwischen 1024 und 65535 liegen"));
  EXPECT_NE(params("gs.create").find(R"("port":0)"), std::string::npos);
}

// A failed job stores nothing and logs the untrimmed name. A done job stores the trimmed name, the
// version from the result and now_ as the creation time.
TEST_F(GameRoutes, CreationJobEnd) {
  agent_->Reply("gs.create", R"({"job":"17-1"})");
  ASSERT_EQ(run(&Handlers::create, "POST", "", R"({"name":" Welt ","game":"paper","ram":2048,"port":25570})").status, 202);
  ASSERT_TRUE(done_);
  Job failed;
  failed.Status = "failed";
  failed.Error = "useradd: kaputt";
  // The callback is invoked directly, the way the job watcher would invoke it when the job ends.
  done_(failed);
  EXPECT_TRUE(data().Servers.empty());
  EXPECT_EQ(lastActivity(), "erika: Gameserver \u201e Welt \u201c konnte nicht installiert werden: useradd: kaputt");

  Job ok;
  ok.Status = "done";
  ok.Result.text = R"({"version":"1.21.10"})";
  done_(ok);
  auto d = data();
  ASSERT_EQ(d.Servers.size(), 1u);
  EXPECT_EQ(json::Marshal(d.Servers[0]), R"({"id":"c0ffee","name":"Welt","game":"paper","version":"1.21.10",)"
                                         R"("port":25570,"ram":2048,"created":")" + now_.Format() + "\"}");
  EXPECT_EQ(lastActivity(), "erika: Gameserver \u201e Welt \u201c (paper 1.21.10, Port 25570) angelegt");

  // A crash text in the result is appended to the log entry, and the record is still kept.
  ok.Result.text = R"({"version":"1.21.10","crash":"beendet mit Exit-Code 1: class file version 65.0"})";
  done_(ok);
  EXPECT_EQ(lastActivity(), "erika: Gameserver \u201e Welt \u201c (paper 1.21.10, Port 25570) angelegt \u2013 läuft "
                            "aber nicht: beendet mit Exit-Code 1: class file version 65.0");
  // Each done_ call runs createDone again, so the last record is the one checked.
  ok.Result.text = "[1,2]";  // unreadable: the version stays empty
  done_(ok);
  EXPECT_EQ(data().Servers.back().Version, "");
}

TEST_F(GameRoutes, DetailWithPlayersOnlyWhenRunning) {
  addServer("aaaaaa", "Eins", 25565);
  // Unknown IDs give 404 before any agent call.
  EXPECT_EQ(run(&Handlers::get, "GET", "nope00").status, 404);
  EXPECT_EQ(run(&Handlers::get, "GET", "nope00").body, err("Server nicht gefunden"));
  agent_->Reply("gs.status", R"({"aaaaaa":{"active":"inactive","memory":0,"since":""}})");
  agent_->Reply("gs.players", R"({"online":1,"max":20,"names":["Alice"]})");
  auto w = run(&Handlers::get, "GET", "aaaaaa");
  EXPECT_EQ(w.status, 200);
  // An inactive server gets no players field, and gs.players is not even called.
  EXPECT_EQ(w.body.find("players"), std::string::npos);
  EXPECT_EQ(params("gs.players"), "<none>");
  agent_->Reply("gs.status", R"({"aaaaaa":{"active":"active","memory":1,"since":""}})");
  w = run(&Handlers::get, "GET", "aaaaaa");
  EXPECT_TRUE(w.body.ends_with(R"("players":{"online":1,"max":20,"names":["Alice"]}})"
                               "\n"))
      << w.body;
  // With gs.players failing on an active server, the players field is simply left out.
  agent_->Forget("gs.players");
  EXPECT_EQ(run(&Handlers::get, "GET", "aaaaaa").body.find("players"), std::string::npos);
}

TEST_F(GameRoutes, ActionCommandLogDelete) {
  addServer("aaaaaa", "Eins", 25565);
  // Unknown server: 404 before the body is read.
  for (auto fn : {&Handlers::action, &Handlers::command, &Handlers::log, &Handlers::del}) {
    auto w = run(fn, "POST", "zzzzzz", "{not json");
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body, err("Server nicht gefunden"));
  }
  EXPECT_TRUE(agent_->Calls().empty());

  agent_->Reply("gs.action", "");
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"start", "gestartet"}, {"stop", "gestoppt"}, {"restart", "neu gestartet"}};
  // Each op gets its own verb in the activity log, and the reply is the fixed ok body.
  for (const auto& [op, verb] : ops) {
    auto w = run(&Handlers::action, "POST", "aaaaaa", R"({"op":")" + op + "\"}");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    EXPECT_EQ(lastActivity(), "erika: Gameserver \u201eEins\u201c " + verb);
  }
  // The last recorded call carries the restart op.
  EXPECT_EQ(params("gs.action"), R"({"id":"aaaaaa","op":"restart"})");
  agent_->Fail("gs.action", Error("unbekannte Aktion"));
  auto w = run(&Handlers::action, "POST", "aaaaaa", R"({"op":"kill"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, err("unbekannte Aktion"));
  // An unreadable body gives the generic invalid-request error.
  EXPECT_EQ(run(&Handlers::action, "POST", "aaaaaa", "[").body, err("ungültige Anfrage"));

  agent_->Fail("gs.command", Error("Server läuft nicht"));
  w = run(&Handlers::command, "POST", "aaaaaa", R"({"cmd":"say hi"})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, err("Server läuft nicht"));
  EXPECT_EQ(params("gs.command"), R"({"id":"aaaaaa","cmd":"say hi"})");
  agent_->Reply("gs.command", "");
  EXPECT_EQ(run(&Handlers::command, "POST", "aaaaaa", R"({"cmd":"say hi"})").body, "{\"ok\":true}\n");

  agent_->Reply("gs.log", R"({"log":"a\nb"})");
  // Each query string is paired with the lines value sent to the agent. Anything that does not
  // parse completely sends 0.
  const std::vector<std::pair<std::string, int>> queries = {{"lines=abc", 0}, {"lines=50", 50}, {"", 0}, {"lines=5x", 0}};
  for (const auto& [q, lines] : queries) {
    w = run(&Handlers::log, "GET", "aaaaaa", "", q);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"log":"a\nb"})");
    // The log body is passed through raw, so unlike JSON replies it has no trailing newline.
    EXPECT_EQ(params("gs.log"), fmt::format(R"({{"id":"aaaaaa","lines":{}}})", lines)) << q;
  }
  agent_->Fail("gs.log", Error("Agent nicht erreichbar", ErrorKind::Unavailable));
  // Even an Unavailable error kind gives 502 in the log handler.
  EXPECT_EQ(run(&Handlers::log, "GET", "aaaaaa").status, 502);

  agent_->Fail("gs.delete", Error("rename: kaputt"));
  // A failed agent delete gives 400 and leaves the record in place.
  w = run(&Handlers::del, "DELETE", "aaaaaa");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, err("rename: kaputt"));
  EXPECT_EQ(data().Servers.size(), 1u) << "the record is kept";
  agent_->Reply("gs.delete", R"({"archive":"/srv/redazedivu/.deleted/aaaaaa-20250101-000000"})");
  w = run(&Handlers::del, "DELETE", "aaaaaa");
  EXPECT_EQ(w.status, 200);
  // On success the agent's answer is returned verbatim, and the port goes to the agent together
  // with the ID.
  EXPECT_EQ(w.body, R"({"archive":"/srv/redazedivu/.deleted/aaaaaa-20250101-000000"})");
  EXPECT_EQ(params("gs.delete"), R"({"id":"aaaaaa","port":25565})");
  EXPECT_TRUE(data().Servers.empty());
  EXPECT_EQ(lastActivity(), "erika: Gameserver \u201eEins\u201c gelöscht (Dateien archiviert)");
}

TEST_F(GameRoutes, Dashboard) {
  addServer("aaaaaa", "Eins", 25565);
  addServer("bbbbbb", "Zwei", 25566);
  addServer("cccccc", "Drei", 25567);
  // Three states are given: active, activating, and failed with a crash loop. Only the first
  // counts as running, and only the third is listed as a crash loop.
  agent_->Reply("gs.status",
                R"({"aaaaaa":{"active":"active"},"bbbbbb":{"active":"activating"},"cccccc":{"active":"failed",)"
                R"("crashloop":{"time":"2026-12-16T10:00:00Z","cause":"beendet mit Exit-Code 1","log":"x"}}})");
  boost::json::object out;
  h_->dashboard(out);
  EXPECT_EQ(json::Marshal(boost::json::value(out)), R"({"game":{"total":3,"running":1,"backups":[{"id":"aaaaaa","name":"Eins","schedule":"","last":null,"error":""},{"id":"bbbbbb","name":"Zwei","schedule":"","last":null,"error":""},{"id":"cccccc","name":"Drei","schedule":"","last":null,"error":""}],)"
                                                    R"("crashloops":[{"id":"cccccc","name":"Drei","cause":"beendet mit Exit-Code 1","time":"2026-12-16T10:00:00Z"}]}})");
  agent_->Forget("gs.status");
  // With the status gone, the total still counts all three records, but running drops to 0 and
  // crashloops is empty.
  h_->dashboard(out);
  EXPECT_EQ(json::Marshal(boost::json::value(out)), R"({"game":{"total":3,"running":0,"backups":[{"id":"aaaaaa","name":"Eins","schedule":"","last":null,"error":""},{"id":"bbbbbb","name":"Zwei","schedule":"","last":null,"error":""},{"id":"cccccc","name":"Drei","schedule":"","last":null,"error":""}],"crashloops":[]}})");
}

TEST_F(GameRoutes, ImagesAndPictures) {
  images_ = {{"0123456789abcdef", "paper", "Paper", "Insel", "1.21", "Schön", 1234, std::string(64, 'b'),
              "https://v/p.png", "2025-01-01"},
             {"1111111111111111", "other", "Alle", "Lobby", "", "", 10, std::string(64, 'c'), "", "x"}};
  // The image list is passed to the browser together with the vendor site, and "picture" is true
  // only for the image that has a picture.
  auto w = run(&Handlers::images, "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"images":[{"id":"0123456789abcdef","game":"paper","game_name":"Paper","name":"Insel","version":"1.21",)"
            R"("description":"Schön","size":1234,"picture":true,"uploaded":"2025-01-01"},{"id":"1111111111111111",)"
            R"("game":"other","game_name":"Alle","name":"Lobby","version":"","description":"","size":10,)"
            R"("picture":false,"uploaded":"x"}],"site":")" + panel::web::VendorURL() + "\"}\n");
  imagesError_ = "HTTP Service Unavailable";
  // A failing image server still answers 200, with an empty list and an error text.
  w = run(&Handlers::images, "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"images":[],"error":"Image-Server nicht erreichbar: HTTP Service Unavailable","site":")" +
                        panel::web::VendorURL() + "\"}\n");
  imagesError_.clear();

  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "rest";
  // Each row fixes what the vendor returns for the picture and the expected status, body and
  // content type. Only PNG content from a 200 answer is served.
  struct {
    const char* what;
    std::string id;
    std::pair<long, std::string> pic;
    std::string picError;
    int status;
    std::string body, type;
  } cases[] = {
      {"unknown image", "ffffffffffffffff", {200, png}, "", 404, "404 page not found\n", "text/plain; charset=utf-8"},
      {"image without picture", "1111111111111111", {200, png}, "", 404, "404 page not found\n", ""},
      {"no answer", "0123456789abcdef", {}, "Get \"x\": Couldn't connect to server", 502,
       "Image-Server nicht erreichbar\n", "text/plain; charset=utf-8"},
      {"vendor status 404", "0123456789abcdef", {404, png}, "", 404, "404 page not found\n", ""},
      {"an HTML page", "0123456789abcdef", {200, "<!DOCTYPE html><html>"}, "", 404, "404 page not found\n", ""},
      {"a GIF", "0123456789abcdef", {200, "GIF89a......"}, "", 404, "404 page not found\n", ""},
      {"a PNG", "0123456789abcdef", {200, png}, "", 200, png, "image/png"},
  };
  for (const auto& c : cases) {
    picture_ = c.pic;
    pictureError_ = c.picError;
    auto r = run(&Handlers::imagePic, "GET", c.id);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    if (!c.type.empty()) {
      EXPECT_EQ(r.Get("Content-Type"), c.type) << c.what;
    }
    // Cache-Control is set only on a served picture.
    EXPECT_EQ(r.Get("Cache-Control"), c.status == 200 ? "private, max-age=3600" : "") << c.what;
  }
}

}  // namespace
}  // namespace panel::game::web

namespace panel::game::web {
namespace {

// A version no installed Java runs is refused before anything is made,
// unless the fitting runtime is to be installed with the server.
TEST_F(GameRoutes, CreateOffersJavaInstall) {
  // The canned fit reply names Java 21 as the runtime that can be installed.
  agent_->Reply("gs.java.fit", R"({"version":"1.21.10","need":21,"max":0,"java":"","major":0,"install":21})");
  agent_->Reply("gs.create", R"({"job":"17-1"})");
  const std::string body = R"({"name":"A","game":"paper","version":"latest","ram":2048,"port":25570,"eula":true)";
  auto w = run(&Handlers::create, "POST", "", body + "}");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, err("Für Minecraft 1.21.10 ist kein passendes Java installiert (gebraucht: Java 21). Java 21 "
                        "kann beim Erstellen mit installiert werden."));
  // The fit check gets game and version exactly as sent, "latest" included.
  EXPECT_EQ(params("gs.java.fit"), R"({"game":"paper","version":"latest"})");
  EXPECT_EQ(params("gs.create"), "<none>");

  agent_->ClearCalls();
  w = run(&Handlers::create, "POST", "", body + R"(,"install_java":true})");
  EXPECT_EQ(w.status, 202);
  // With install_java set, the fit check is skipped and the flag reaches gs.create.
  EXPECT_EQ(params("gs.java.fit"), "<none>");
  EXPECT_NE(params("gs.create").find(R"("install_java":true)"), std::string::npos) << params("gs.create");

  // Without an answer about Java the creation job decides.
  agent_->Forget("gs.java.fit");
  w = run(&Handlers::create, "POST", "", body + "}");
  EXPECT_EQ(w.status, 202);
}

TEST_F(GameRoutes, JavaRoutes) {
  agent_->Reply("gs.java.install", R"({"job":"18-2"})");
  // The install starts a job and answers 202. The watched callback writes the outcome to the
  // activity log.
  auto w = run(&Handlers::javaInstall, "POST", "", R"({"major":21})");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(params("gs.java.install"), R"({"major":21})");
  ASSERT_TRUE(done_);
  Job j;
  j.Status = "failed";
  j.Error = "Prüfsumme des Downloads stimmt nicht";
  done_(j);
  EXPECT_EQ(lastActivity(), "erika: Java 21 konnte nicht installiert werden: Prüfsumme des Downloads stimmt nicht");

  // Each of these fails the full-string parse, "-1 " because of its trailing space, and all give
  // 404.
  for (const char* bad : {"abc", "21x", "", "-1 "}) {
    Request r;
    r.method = "DELETE";
    r.user = "erika";
    r.params["major"] = bad;
    Response out;
    h_->javaRemove(r, out);
    EXPECT_EQ(out.status, 404) << bad;
  }
  // An agent refusal to remove a runtime gives 400, and the parsed major still reaches the agent.
  agent_->Fail("gs.java.remove", Error("Java 21 wird noch genutzt (Server c0ffee) und kann nicht entfernt werden"));
  Request r;
  r.method = "DELETE";
  r.user = "erika";
  r.params["major"] = "21";
  Response out;
  h_->javaRemove(r, out);
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(params("gs.java.remove"), R"({"major":21})");
}

}  // namespace
}  // namespace panel::game::web

namespace panel::game::web {
namespace {

TEST_F(GameRoutes, BackupDownload) {
  addServer("aaaaaa", "Eins", 25565);
  const std::string srvDir = dir_ + "/srv";
  std::filesystem::create_directories(srvDir + "/backups/aaaaaa");
  ::setenv("PANEL_SRV", srvDir.c_str(), 1);
  // A 300000-byte archive is written, and the download must return it byte for byte.
  const std::string bytes(300000, 'w');
  {
    FILE* f = std::fopen((srvDir + "/backups/aaaaaa/20260228-233005.tar.gz").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // A symlink sits next to the real archive under a valid-looking name.
  std::filesystem::create_symlink("/etc/passwd", srvDir + "/backups/aaaaaa/20260228-233006.tar.gz");
  auto get = [&](const std::string& id, const std::string& name) {
    Request r;
    r.method = "GET";
    r.user = "erika";
    r.params["id"] = id;
    r.params["name"] = name;
    Response w;
    h_->backupDownload(r, w);
    return w;
  };
  auto w = get("aaaaaa", "20260228-233005.tar.gz");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(std::string(w.static_body), bytes);
  // The body is served from static_body with body_owner set, and not from body.
  EXPECT_TRUE(w.body_owner);
  EXPECT_EQ(w.Get("Content-Disposition"), "attachment; filename=\"aaaaaa-20260228-233005.tar.gz\"");
  EXPECT_EQ(w.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(get("aaaaaa", "20260228-233006.tar.gz").status, 404) << "a link is never followed";
  // A path outside the backup directory, an unknown archive and another server's ID each give 404.
  EXPECT_EQ(get("aaaaaa", "../../../etc/passwd").status, 404);
  EXPECT_EQ(get("aaaaaa", "20260101-000000.tar.gz").status, 404);
  EXPECT_EQ(get("bbbbbb", "20260228-233005.tar.gz").status, 404);
  ::unsetenv("PANEL_SRV");
}

// The scheduler on an injected clock: a due backup starts once per
// interval, a failure is kept for the dashboard, a success clears it.
TEST_F(GameRoutes, BackupSchedule) {
  addServer("aaaaaa", "Eins", 25565);
  addServer("bbbbbb", "Zwei", 25566);
  agent_->Reply("gs.backup", R"({"job":"20-1"})");
  auto plan = [&](const std::string& id, const std::string& body) {
    Request r;
    r.method = "POST";
    r.user = "erika";
    r.params["id"] = id;
    r.body = body;
    Response w;
    h_->backupPlan(r, w);
    return w;
  };
  // An unknown schedule and a negative keep count are both refused with 400.
  EXPECT_EQ(plan("aaaaaa", R"({"schedule":"minutely"})").status, 400);
  EXPECT_EQ(plan("aaaaaa", R"({"schedule":"daily","keep_hourly":-1})").status, 400);
  auto w = plan("aaaaaa", R"({"schedule":"hourly","keep_hourly":6,"keep_daily":7,"keep_weekly":4})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(lastActivity(), "erika: Sicherungen von Gameserver „Eins“: stündlich, behalten 6 Std. / 7 Tage / 4 Wochen");

  const Time t0 = Time::UnixUTC(1'750'000'000);
  // The first tick starts a backup only for aaaaaa, the one server with a plan, and sends its keep
  // counts along.
  h_->backupTick(t0);
  EXPECT_EQ(params("gs.backup"), R"({"id":"aaaaaa","keep":{"keep_hourly":6,"keep_daily":7,"keep_weekly":4}})");
  Job failed;
  failed.Status = "failed";
  failed.Error = "Nicht genug freier Speicherplatz für die Sicherung: 9.0 MB nötig, 1.0 MB frei";
  // A failed job keeps the error and the tick time as LastRun, and writes a system activity entry.
  done_(failed);
  auto g = data().Servers[0];
  ASSERT_TRUE(g.Backup);
  EXPECT_EQ(g.Backup->Error, failed.Error);
  EXPECT_EQ(g.Backup->LastRun.UnixSec(), t0.UnixSec());
  EXPECT_EQ(lastActivity(), "System: Geplante Sicherung von Gameserver „Eins“ fehlgeschlagen: " + failed.Error);

  agent_->ClearCalls();
  // At 59 minutes the hourly backup is not due yet; at 60 minutes it starts again.
  h_->backupTick(t0.Add(std::chrono::minutes(59)));
  EXPECT_EQ(params("gs.backup"), "<none>") << "not due within the hour";
  h_->backupTick(t0.Add(std::chrono::minutes(60)));
  EXPECT_NE(params("gs.backup"), "<none>");
  Job ok;
  ok.Status = "done";
  done_(ok);
  g = data().Servers[0];
  EXPECT_EQ(g.Backup->Error, "");
  // On success the error is cleared and Last takes the store clock now_, not the tick time.
  EXPECT_EQ(g.Backup->Last.UnixSec(), now_.UnixSec());
  EXPECT_FALSE(data().Servers[1].Backup) << "a server without a schedule is left alone";

  // The agent refusing at once counts as a failure too.
  agent_->Fail("gs.backup", Error("Für diesen Server läuft schon eine Sicherung oder Wiederherstellung"));
  // An immediate agent refusal is stored as the backup error just like a failed job.
  h_->backupTick(t0.Add(std::chrono::minutes(120)));
  EXPECT_EQ(data().Servers[0].Backup->Error, "Für diesen Server läuft schon eine Sicherung oder Wiederherstellung");

  boost::json::object dash;
  h_->dashboard(dash);
  // The dashboard's backup figures show that error for aaaaaa and a null last run for bbbbbb,
  // which has never been backed up.
  auto& b = dash["game"].as_object()["backups"].as_array();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].as_object()["error"].as_string(), "Für diesen Server läuft schon eine Sicherung oder Wiederherstellung");
  EXPECT_TRUE(b[1].as_object()["last"].is_null());
}

TEST_F(GameRoutes, RestoreAndDeleteCheckTheName) {
  addServer("aaaaaa", "Eins", 25565);
  agent_->Reply("gs.restore", R"({"job":"21-1"})");
  auto call = [&](void (Handlers::*fn)(Request&, Response&), const std::string& name) {
    Request r;
    r.method = "POST";
    r.user = "erika";
    r.params["id"] = "aaaaaa";
    r.params["name"] = name;
    Response w;
    (h_.get()->*fn)(r, w);
    return w;
  };
  // A name that tries to leave the backup directory gives 404 before any agent call.
  EXPECT_EQ(call(&Handlers::backupRestore, "../x").status, 404);
  EXPECT_EQ(call(&Handlers::backupDelete, "../x").status, 404);
  EXPECT_EQ(agent_->Calls().size(), 0u);
  // A valid name starts a restore job, and ending it writes the activity entry.
  auto w = call(&Handlers::backupRestore, "20260228-233005.tar.gz");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(params("gs.restore"), R"({"id":"aaaaaa","name":"20260228-233005.tar.gz"})");
  Job ok;
  ok.Status = "done";
  done_(ok);
  EXPECT_EQ(lastActivity(), "erika: Gameserver „Eins“ aus der Sicherung 20260228-233005.tar.gz wiederhergestellt");
}

}  // namespace
}  // namespace panel::game::web

namespace panel::game::web {
namespace {

// The agent's event journal becomes activity entries and notifications; the
// position read is kept with the queued notifications, so the next round
// asks from there and a restart repeats nothing.
TEST_F(GameRoutes, EventsBecomeActivityAndNotifications) {
  addServer("aaaaaa", "Eins", 25565);
  panel::web::NotifyConfig cfg;
  // A webhook is configured so that events produce queued notifications.
  cfg.Webhooks = {{"w1", "Eins", "json", "https://hooks.example/1", ""}};
  ASSERT_TRUE(srv_->Notify().SetConfig(cfg));
  agent_->Reply("gs.events", R"({"epoch":"e1","last":7,"events":[)"
                             R"({"seq":6,"time":"2026-12-17T07:25:00Z","id":"aaaaaa","kind":"crash","cause":"beendet mit Exit-Code 1"},)"
                             R"({"seq":7,"time":"2026-12-17T07:25:10Z","id":"aaaaaa","kind":"crashloop","cause":"beendet mit Exit-Code 1","log":"x\n"},)"
                             R"js({"seq":8,"time":"2026-12-17T07:26:00Z","id":"zzzzzz","kind":"oom","cause":"vom Kernel wegen Speichermangels beendet (OOM-Kill)"}]})js");
  h_->eventsTick();
  // The first round asks from an empty epoch and position 0.
  EXPECT_EQ(params("gs.events"), R"({"epoch":"","after":0})");
  // The newest entries come first: the OOM event for a server without a record shows its ID, then
  // the crash loop, then the crash.
  auto acts = data().Activity;
  ASSERT_GE(acts.size(), 3u);
  EXPECT_EQ(acts[0].User + ": " + acts[0].Text,
            "system: Gameserver „zzzzzz“ wegen Speichermangels beendet (OOM-Kill), systemd startet ihn neu");
  EXPECT_EQ(acts[1].Text, "Gameserver „Eins“ in Absturzschleife gestoppt: beendet mit Exit-Code 1");
  EXPECT_EQ(acts[2].Text, "Gameserver „Eins“ abgestürzt (beendet mit Exit-Code 1), systemd startet ihn neu");
  auto q = srv_->Notify().Queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1].Event.Server, "Eins");
  EXPECT_EQ(q[1].Event.Log, "x\n");
  // The cursor stores epoch and last sequence together as "e1/7".
  EXPECT_EQ(srv_->Notify().Cursor(kEventsCursor), "e1/7");

  agent_->Reply("gs.events", R"({"epoch":"e1","last":7,"events":[]})");
  h_->eventsTick();
  // The next round asks from e1/7, and an empty batch queues nothing new.
  EXPECT_EQ(params("gs.events"), R"({"epoch":"e1","after":7})");
  EXPECT_EQ(srv_->Notify().Queue().size(), 3u);

  // The agent away: nothing read, nothing moved.
  agent_->Forget("gs.events");
  // A failing events call leaves the cursor where it was.
  h_->eventsTick();
  EXPECT_EQ(srv_->Notify().Cursor(kEventsCursor), "e1/7");
}

}  // namespace
}  // namespace panel::game::web

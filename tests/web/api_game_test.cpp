// The game-server API through the real executable: serve and the agent in
// test mode, real HTTPS, and a fake vendor server on loopback for images.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api_harness.h"
#include "core/json.h"

// Inherited environment handed unchanged to the fake vendor process.
extern char** environ;

namespace panel::webtest {
namespace {

namespace fs = std::filesystem;

// Parses a reply body as JSON; on failure it records a non-fatal failure showing the body and
// returns a null value, so the test goes on.
boost::json::value parse(const std::string& body) {
  auto v = json::Parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : boost::json::value();
}

// The fake vendor: the catalogue stand-in serving a folder over plain HTTP.
class FakeVendor {
 public:
  // Starts FAKE_CATALOGUE on port 0 serving dir, with its stdout on a pipe, and takes the first
  // line it prints as the port it chose. If nothing arrives before end of file, atoi of the empty
  // line leaves port_ at 0.
  explicit FakeVendor(const std::string& dir) {
    std::vector<std::string> args = {FAKE_CATALOGUE, "--port", "0", "--dir", dir};
    std::vector<char*> argv;
    // argv points into args, so args must stay alive until posix_spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the child's stdout is redirected to the pipe's write end; the child's copy of the read
    // end is closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    EXPECT_EQ(posix_spawn(&pid_, FAKE_CATALOGUE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its own write end, or read would never see end of file if the child
    // exits without printing a line.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = std::atoi(line.c_str());
  }
  // SIGTERM, then waitpid, so the child is reaped before the test's folder is removed.
  ~FakeVendor() {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Polls the job until it has ended; returns its record.
boost::json::object waitJob(Panel& p, const std::string& cookie, const std::string& job) {
  // Polls up to 100 times at 100 ms, about 10 s. It returns the record as soon as it has a
  // "status" other than "running", so both "done" and a failed end count as ended.
  for (int i = 0; i < 100; ++i) {
    auto r = p.Get("/api/jobs/" + job, cookie);
    auto v = parse(r.body);
    if (v.is_object() && v.as_object().contains("status") && v.at("status") != "running") return v.as_object();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // On timeout an empty object comes back, so the caller's checks on its fields fail instead of
  // hanging.
  ADD_FAILURE() << "job " << job << " did not end";
  return {};
}

// Waits until the panel's watcher has stored the record of id.
bool waitRecord(Panel& p, const std::string& cookie, const std::string& id) {
  // At most 60 tries 100 ms apart, about 6 s; any 200 for the server's detail route counts as
  // stored.
  for (int i = 0; i < 60; ++i) {
    if (p.Get("/api/game/servers/" + id, cookie).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(GameApi, WholeLifeCycle) {
  Panel p;
  p.WriteStore(Panel::WithAdmin("geheim123"));
  // The agent starts first, because the version list and the server actions below depend on it;
  // the list of servers does not, as the end of this test shows.
  p.StartAgent();
  p.Start();
  std::string cookie = p.Login("admin", "geheim123");

  auto r = p.Get("/api/game/versions?game=paper", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[\"1.21.10\",\"1.21.8\",\"1.21.4\",\"1.20.6\"]\n");
  EXPECT_EQ(p.Get("/api/game/servers", "").status, 401) << "behind the session check";
  // A POST built without the panel header is refused with 403, even though it carries a valid
  // session cookie.
  Call noHeader{"POST", "/api/game/servers", "{}", {}, cookie, false};
  EXPECT_EQ(p.Do(noHeader).status, 403);

  // The name is sent padded with spaces and "latest" as version; the list below shows the trimmed
  // "Welt", version 1.21.10 (the first entry of the version list) and the default port 25565, with
  // 25566 offered next.
  r = p.Post("/api/game/servers", R"({"name":" Welt ","game":"paper","version":"latest","ram":1024,"eula":true})",
             cookie);
  // Creation answers 202 with a server id and a job id; the job is waited on first, then the
  // record, which appears separately from the job ending.
  ASSERT_EQ(r.status, 202) << r.body;
  auto created = parse(r.body);
  std::string id = std::string(created.at("id").as_string());
  std::string job = std::string(created.at("job").as_string());
  auto j = waitJob(p, cookie, job);
  EXPECT_EQ(j["status"], "done") << json::Marshal(j);
  ASSERT_TRUE(waitRecord(p, cookie, id));

  r = p.Get("/api/game/servers", cookie);
  auto list = parse(r.body);
  ASSERT_EQ(list.at("servers").as_array().size(), 1u);
  auto s = list.at("servers").at(0);
  EXPECT_EQ(s.at("name"), "Welt");
  EXPECT_EQ(s.at("version"), "1.21.10");
  EXPECT_EQ(s.at("port"), 25565);
  EXPECT_EQ(s.at("status").at("active"), "active");
  EXPECT_EQ(list.at("next_port"), 25566);

  r = p.Get("/api/game/servers/" + id, cookie);
  EXPECT_EQ(parse(r.body).at("players").at("online"), 2);
  // Each valid operation answers 200; an unknown one such as "kill" gets 400 with its own error
  // text.
  for (const char* op : {"stop", "start", "restart"}) {
    r = p.Post("/api/game/servers/" + id + "/action", std::string(R"({"op":")") + op + "\"}", cookie);
    EXPECT_EQ(r.status, 200) << op << r.body;
  }
  r = p.Post("/api/game/servers/" + id + "/action", R"({"op":"kill"})", cookie);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unbekannte Aktion\"}\n");
  r = p.Post("/api/game/servers/" + id + "/command", R"({"cmd":"/say hi"})", cookie);
  EXPECT_EQ(r.status, 200);
  r = p.Post("/api/game/servers/" + id + "/command", R"({"cmd":"  "})", cookie);
  EXPECT_EQ(r.body, "{\"error\":\"ungültiger Befehl\"}\n");
  // A non-numeric lines parameter is still answered with 200 and a log holding the server's
  // startup line.
  r = p.Get("/api/game/servers/" + id + "/log?lines=abc", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(parse(r.body).at("log").as_string().find("Done ("), std::string::npos);
  EXPECT_EQ(p.Get("/api/game/servers/zzzzzz/log", cookie).status, 404);

  // A second server asking for the port already held by the first is refused before anything is
  // created.
  r = p.Post("/api/game/servers", R"({"name":"Zwei","game":"paper","port":25565,"ram":1024,"eula":true})", cookie);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Port 25565 wird schon von einem anderen Server genutzt\"}\n");

  Call del{"DELETE", "/api/game/servers/" + id, "", {}, cookie, true};
  r = p.Do(del);
  EXPECT_EQ(r.status, 200) << r.body;
  // Deleting moves the files into an archive whose path contains "/.deleted/" followed by the id
  // and a dash.
  EXPECT_NE(parse(r.body).at("archive").as_string().find("/.deleted/" + id + "-"), std::string::npos);
  EXPECT_EQ(parse(p.Get("/api/game/servers", cookie).body).at("servers").as_array().size(), 0u);

  auto acts = parse(p.Get("/api/activity", cookie).body).as_array();
  std::vector<std::string> texts;
  for (const auto& a : acts) texts.push_back(std::string(a.at("text").as_string()));
  // Activity entries are only looked up, not compared in order. The creation entry quotes the name
  // as it was sent, spaces included; later ones use the trimmed name.
  for (const std::string want :
       {"Gameserver \u201e Welt \u201c (paper 1.21.10, Port 25565) angelegt", "Gameserver \u201eWelt\u201c gestoppt",
        "Gameserver \u201eWelt\u201c neu gestartet", "Gameserver \u201eWelt\u201c gelöscht (Dateien archiviert)"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
  }

  // Without the agent: the list still answers, versions do not.
  p.StopAgent();
  // Listing servers still works while the agent is down, but fetching versions answers 502.
  EXPECT_EQ(p.Get("/api/game/servers", cookie).status, 200);
  EXPECT_EQ(p.Get("/api/game/versions?game=paper", cookie).status, 502);
}

TEST(GameApi, ImagesFromAFakeVendor) {
  // Builds the folder the fake vendor serves: the catalogue at api/v1/images.json, a picture under
  // images/<id>/bild, and an archive under files.
  fs::path vdir = fs::temp_directory_path() / ("gameapi-vendor-" + std::to_string(getpid()));
  fs::create_directories(vdir / "api/v1");
  fs::create_directories(vdir / "images/0123456789abcdef");
  fs::create_directories(vdir / "files");
  std::ofstream(vdir / "files/img.zip") << "PK-archive";
  std::ofstream(vdir / "images/0123456789abcdef/bild", std::ios::binary) << std::string("\x89PNG\r\n\x1A\n", 8) << "x";
  std::ofstream(vdir / "api/v1/images.json")
      << R"({"images":[{"id":"0123456789abcdef","game":"paper","game_name":"Paper","name":"Insel","version":"1.21",)"
         R"("description":"","size":10,"sha256":"{{SHA256:img.zip}}","picture_url":"/x.png","uploaded":"2025"}]})";
  FakeVendor vendor(vdir.string());

  Panel p;
  // The vendor URL is given with a trailing slash; the "site" in the reply is expected without it.
  p.vendor_url = vendor.base() + "/";
  p.WriteStore(Panel::WithAdmin("geheim123"));
  p.StartAgent();
  p.Start();
  std::string cookie = p.Login("admin", "geheim123");

  auto r = p.Get("/api/game/images", cookie);
  ASSERT_EQ(r.status, 200);
  auto v = parse(r.body);
  EXPECT_EQ(v.at("site").as_string(), vendor.base());
  ASSERT_EQ(v.at("images").as_array().size(), 1u);
  // The image list reports only whether a picture exists, and leaves out the sha256 from the
  // catalogue.
  EXPECT_EQ(v.at("images").at(0).at("picture"), true);
  EXPECT_FALSE(v.at("images").at(0).as_object().contains("sha256"));

  // The picture is passed through with type image/png and a private one-hour cache header; an id
  // missing from the catalogue gives 404.
  r = p.Get("/api/game/images/0123456789abcdef/bild", cookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(p.Get("/api/game/images/ffffffffffffffff/bild", cookie).status, 404);

  // The image belongs to Paper, so a vanilla server built from it is refused with a message naming
  // the game.
  r = p.Post("/api/game/servers",
             R"({"name":"Insel","game":"vanilla","ram":1024,"eula":true,"image_id":"0123456789abcdef"})", cookie);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"Das Image ist für Paper \u2013 bitte den passenden Server-Typ wählen\"}\n");
  r = p.Post("/api/game/servers",
             R"({"name":"Insel","game":"paper","version":"latest","ram":1024,"eula":true,"image_id":"0123456789abcdef"})", cookie);
  ASSERT_EQ(r.status, 202) << r.body;
  // The job log must show the image being loaded, the download from the vendor's
  // /images/<id>/download and the unpacking, in that order.
  auto j = waitJob(p, cookie, std::string(parse(r.body).at("job").as_string()));
  std::string log = std::string(j["log"].as_string());
  EXPECT_NE(log.find("Image wird geladen \u2026\n[test] lade " + vendor.base() +
                     "/images/0123456789abcdef/download\n[test] Image entpackt\n"),
            std::string::npos)
      << log;
  fs::remove_all(vdir);
}

}  // namespace
}  // namespace panel::webtest

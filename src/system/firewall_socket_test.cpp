// The firewall in test mode end to end: the agent's socket server and the
// web panel's client, with the simulation file in place of ufw.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/client.h"
#include "agent/jobs.h"
#include "agent/server.h"
#include "core/paths.h"
#include "system/firewall.h"
#include "system/firewall_internal.h"
#include "system/register.h"

namespace panel::system {
namespace {

namespace fs = std::filesystem;

struct IDParams {
  std::string ID;
  template <class V>
  void json(V& v) {
    v("id", ID);
  }
};
class FirewallSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string t = fs::temp_directory_path() / "fwsock-XXXXXX";
    dir = ::mkdtemp(t.data());
    for (const char* d : {"/run", "/log", "/data"}) fs::create_directories(dir + d);
    setenv("PANEL_RUN", (dir + "/run").c_str(), 1);
    setenv("PANEL_LOG", (dir + "/log").c_str(), 1);
    setenv("PANEL_DATA", (dir + "/data").c_str(), 1);
    setenv("PANEL_DRYRUN", "1", 1);
    setenv("PANEL_LISTEN", ":9443", 1);
    agent::RegisterCore();
    Register();
    server = std::thread([] { (void)agent::Serve(); });
    for (int i = 0; i < 500 && !fs::exists(paths::Socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static void TearDownTestSuite() {
    agent::StopServeForTest();
    if (server.joinable()) server.join();
    for (const char* v : {"PANEL_RUN", "PANEL_LOG", "PANEL_DATA", "PANEL_DRYRUN", "PANEL_LISTEN"}) unsetenv(v);
    fs::remove_all(dir);
  }

  // Runs fw.enable and follows its job to the end.
  static agent::Job enable(bool on) {
    agent::JobStarted started;
    EXPECT_TRUE(agent::Call("fw.enable", EnableParams{on}, started));
    agent::Job job;
    for (int i = 0; i < 1000; ++i) {
      EXPECT_TRUE(agent::Call("job.get", IDParams{started.Job}, job));
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return job;
  }

  static inline std::string dir;
  static inline std::thread server;
};

TEST_F(FirewallSocket, SwitchOnAddDeleteSwitchOff) {
  ASSERT_TRUE(fs::exists(paths::Socket()));
  FWStatus s;
  ASSERT_TRUE(agent::Call("fw.status", agent::NoParams{}, s));
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Active);
  ASSERT_TRUE(s.Rules.has_value());
  EXPECT_TRUE(s.Rules->empty());

  agent::Job job = enable(true);
  EXPECT_EQ(job.Type, "fw.enable");
  EXPECT_EQ(job.Title, "Firewall einschalten");
  EXPECT_EQ(job.Status, "done") << job.Error;
  EXPECT_NE(job.Log.find("Gebe frei, was der Server braucht:\n  22/tcp (SSH)\n  9443/tcp (Velmora Zuva)\n"),
            std::string::npos)
      << job.Log;

  EXPECT_TRUE(agent::Call("fw.add", AddParams{"allow", "25565", "tcp", "", "Spiel"}));
  EXPECT_TRUE(agent::Call("fw.add", AddParams{"deny", "", "", "198.51.100.9", ""}));
  auto st = agent::Call("fw.add", AddParams{"deny", "22", "", "", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "dieser Port wird für den Zugang zum Server gebraucht (SSH) und kann nicht für alle gesperrt werden");

  ASSERT_TRUE(agent::Call("fw.status", agent::NoParams{}, s));
  EXPECT_TRUE(s.Active);
  ASSERT_EQ(s.Rules->size(), 4u);
  const auto& r = *s.Rules;
  EXPECT_EQ(r[0].From, "198.51.100.9");  // deny first
  EXPECT_EQ(r[1].To, "22/tcp");
  EXPECT_TRUE(r[1].Guard);
  EXPECT_TRUE(r[2].Guard);
  EXPECT_EQ(r[3].To, "25565/tcp");
  EXPECT_FALSE(r[3].Guard);

  st = agent::Call("fw.delete", DeleteParams{2, r[1].Raw});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");
  EXPECT_TRUE(agent::Call("fw.delete", DeleteParams{4, r[3].Raw}));
  st = agent::Call("fw.delete", DeleteParams{4, r[3].Raw});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Regel nicht gefunden – bitte neu laden");

  job = enable(false);
  EXPECT_EQ(job.Title, "Firewall ausschalten");
  EXPECT_EQ(job.Status, "done") << job.Error;
  ASSERT_TRUE(agent::Call("fw.status", agent::NoParams{}, s));
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Rules->size(), 3u);
  EXPECT_EQ(loadSim().Rules.size(), 3u);
}

TEST_F(FirewallSocket, MalformedParametersAndMissingOnKey) {
  std::string data;
  auto st = agent::CallRaw("fw.add", std::string(R"({"action":["allow"]})"), &data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ungültige Parameter");
  st = agent::CallRaw("fw.delete", std::string(R"({"num":"1"})"), &data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ungültige Parameter");

  // without "on" the firewall is switched off
  agent::JobStarted started;
  ASSERT_TRUE(agent::Call("fw.enable", agent::NoParams{}, started));
  agent::Job job;
  ASSERT_TRUE(agent::Call("job.get", IDParams{started.Job}, job));
  EXPECT_EQ(job.Title, "Firewall ausschalten");
}

}  // namespace
}  // namespace panel::system

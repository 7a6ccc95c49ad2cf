// The firewall in test mode end to end: the agent's socket server and the
// web panel's client, with the simulation file in place of ufw.
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>

#include "agent/client.h"
#include "agent/jobs.h"
#include "core/paths.h"
#include "support/agent_socket.h"
#include "system/firewall.h"
#include "system/firewall_internal.h"
#include "system/register.h"

namespace panel::system {
namespace {

namespace fs = std::filesystem;

// The request body of job.get, carrying only the job id, in the json visitor form the client uses
// to encode parameters.
struct idParams {
  std::string ID;
  template <class V>
  void json(V& v) {
    v("id", ID);
  }
};

class FirewallSocket : public ::testing::Test {
 protected:
  // One agent serves every test of the suite over its socket. PANEL_LISTEN is set to :9443, which
  // is why the enable log lists 9443/tcp; all tests share that agent and its simulation file.
  static void SetUpTestSuite() {
    sock = std::make_unique<testing::SocketAgent>(std::vector<std::string>{"PANEL_DATA"},
                                                  testing::SocketAgent::Env{{"PANEL_LISTEN", ":9443"}},
                                                  [] { Register(); });
  }
  static void TearDownTestSuite() { sock.reset(); }

  // Runs fw.enable and follows its job to the end.
  static agent::Job enable(bool on) { return testing::SocketAgent::RunJob("fw.enable", EnableParams{on}); }

  static inline std::unique_ptr<testing::SocketAgent> sock;
};

// Before any change, the status reports installed and inactive, with a rules list that is present
// but empty.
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

  // AddParams reads as action, port, proto, from, comment. Denying port 22 for everyone is
  // refused, because the SSH guard needs that port open.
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
  // The resulting order is the deny first (although it was added last), then the two guards, then
  // the allow added after switching on, which goes below the guards.
  EXPECT_EQ(r[0].From, "198.51.100.9");  // deny first
  EXPECT_EQ(r[1].To, "22/tcp");
  EXPECT_TRUE(r[1].Guard);
  EXPECT_TRUE(r[2].Guard);
  EXPECT_EQ(r[3].To, "25565/tcp");
  EXPECT_FALSE(r[3].Guard);

  // The guard cannot be deleted. The allow at place 4 deletes once; the same request again finds
  // no rule 4.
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
  // loadSim reads the simulation file from this test process, and it agrees with the agent on the
  // three remaining rules.
  EXPECT_EQ(loadSim().Rules.size(), 3u);
}

TEST_F(FirewallSocket, MalformedParametersAndMissingOnKey) {
  std::string data;
  // Values of the wrong JSON type, such as an array for action or a string for num, fail decoding
  // with the same generic text before any rule logic runs.
  auto st = agent::CallRaw("fw.add", std::string(R"({"action":["allow"]})"), &data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ungültige Parameter");
  st = agent::CallRaw("fw.delete", std::string(R"({"num":"1"})"), &data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ungültige Parameter");

  // without "on" the firewall is switched off
  agent::JobStarted started;
  // fw.enable answers at once with a job id, which job.get then resolves. The title shows that a
  // missing on is taken as switching off.
  ASSERT_TRUE(agent::Call("fw.enable", agent::NoParams{}, started));
  agent::Job job;
  ASSERT_TRUE(agent::Call("job.get", idParams{started.Job}, job));
  EXPECT_EQ(job.Title, "Firewall ausschalten");
}

}  // namespace
}  // namespace panel::system

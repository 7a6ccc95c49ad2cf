// The firewall actions outside test mode, against fake ufw, sshd and apt-get
// programs that record their exact command lines.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/registry.h"
#include "core/identity.h"
#include "support/fakeprog.h"
#include "system/firewall.h"
#include "system/firewall_internal.h"
#include "system/register.h"

namespace panel::system {
namespace {

using testing::FakeProgs;
using Lines = std::vector<std::string>;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PANEL_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LogWriter : agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

// Calls an action the way the agent does and gives its JSON reply.
Result<std::string> call(const char* action, const std::string& params) {
  const agent::Handler* h = agent::Lookup(action);
  if (!h) return Fail(std::string("no action ") + action);
  return (*h)(params);
}

class FirewallActions : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool registered = [] {
      Register();
      return true;
    }();
    (void)registered;
    unsetenv("PANEL_DRYRUN");
    setenv("PANEL_LISTEN", "127.0.0.1:9000", 1);
    // Only the fakes are on PATH: the machine's own ufw or sshd never runs.
    setenv("PATH", fake.Dir().c_str(), 1);
  }
  void TearDown() override { unsetenv("PANEL_LISTEN"); }

  FakeProgs fake;
};

TEST_F(FirewallActions, StatusWithoutUfwHasNullRulesButNeeds) {
  auto r = call("fw.status", "");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r,
            R"({"installed":false,"active":false,"incoming":"deny","rules":null,)"
            R"("needs":[{"port":"22/tcp","comment":"SSH"},{"port":"9000/tcp","comment":"Velmora Zuva"}],"ssh_port":22})");
}

TEST_F(FirewallActions, StatusReadsBothListsAndTheSSHPort) {
  fake.Add("sshd", {.out = "x 1\nport abc\nport 2222\nport 2200\n"});
  fake.AddSequence("ufw", {{.out = fixture("ufw_numbered.txt")}, {.out = "Default: allow (incoming), allow (outgoing)\n"}});
  FWStatus s = fwStatus();
  EXPECT_EQ(fake.CommandLines(), (Lines{"sshd -T", "ufw status numbered", "ufw status verbose"}));
  EXPECT_TRUE(s.Installed);
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Incoming, "allow");
  EXPECT_EQ(s.SSHPort, 2222);
  EXPECT_EQ(s.Needs[0], (FWNeed{"2222/tcp", "SSH"}));
  ASSERT_EQ(s.Rules->size(), 24u);
  EXPECT_FALSE((*s.Rules)[1].Guard);  // 22/tcp is no access port when SSH listens on 2222

  fake.Add("sshd", {.out = "sshd: no hostkeys available -- exiting.\n", .status = 1});
  fake.AddSequence("ufw", {{.out = fixture("ufw_numbered.txt")}, {.out = fixture("ufw_verbose.txt")}});
  s = fwStatus();
  EXPECT_EQ(s.SSHPort, 22);
  EXPECT_EQ(s.Incoming, "deny");
  EXPECT_TRUE((*s.Rules)[1].Guard);

  // failing status runs read as an inactive firewall without rules
  fake.Add("ufw", {.err = "ERROR: problem running\n", .status = 1});
  s = fwStatus();
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Active);
  ASSERT_TRUE(s.Rules.has_value());
  EXPECT_TRUE(s.Rules->empty());
}

TEST_F(FirewallActions, PanelPortFromListenAddress) {
  struct Case {
    const char* listen;
    std::string want;
  } cases[] = {{"127.0.0.1:9000", "9000"}, {"[::1]:9001", "9001"}, {":9002", "9002"},
               {"127.0.0.1", DefaultPort()}, {"127.0.0.1:", DefaultPort()}, {"", DefaultPort()}};
  for (const auto& c : cases) {
    setenv("PANEL_LISTEN", c.listen, 1);
    EXPECT_EQ(panelPort(), c.want) << c.listen;
  }
}

TEST_F(FirewallActions, AddRunsUfwWithOneArgumentPerValue) {
  fake.Add("ufw");
  ASSERT_TRUE(call("fw.add", R"({"action":"deny","port":"22","from":" 203.0.113.7 "})"));
  ASSERT_TRUE(call("fw.add", R"j({"Action":"allow","PORT":"30000:30100","proto":"udp","comment":"Spiele (alt)"})j"));
  ASSERT_TRUE(call("fw.add", R"({"action":"allow","from":"2001:db8::/48"})"));
  EXPECT_EQ(fake.CommandLines(),
            (Lines{"ufw insert 1 deny from 203.0.113.7 to any port 22",
                   "ufw allow proto udp from any to any port 30000:30100 comment Spiele (alt)",
                   "ufw allow from 2001:db8::/48 to any"}));
  EXPECT_EQ(fake.Calls("ufw")[1].argv.back(), "Spiele (alt)");

  auto r = call("fw.add", R"({"action":"deny","port":"9000"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "dieser Port wird für den Zugang zum Server gebraucht (Velmora Zuva) und kann nicht für alle gesperrt werden");
  EXPECT_EQ(call("fw.add", R"({"action":"allow","port":8080})").error().text, "ungültige Parameter");
  EXPECT_EQ(fake.Calls().size(), 3u);  // refusals run nothing
}

TEST_F(FirewallActions, DenyFallsBackToAppendingWhenInsertFails) {
  fake.AddSequence("ufw", {{.err = "ERROR: Invalid position '1'\n", .status = 1}, {}});
  ASSERT_TRUE(call("fw.add", R"({"action":"deny","from":"203.0.113.0/24"})"));
  EXPECT_EQ(fake.CommandLines(), (Lines{"ufw insert 1 deny from 203.0.113.0/24 to any", "ufw deny from 203.0.113.0/24 to any"}));

  fake.ClearCalls();
  fake.Add("ufw", {.err = "ERROR: Bad port\n", .status = 1});
  auto r = call("fw.add", R"({"action":"deny","port":"8080","proto":"tcp"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ufw: ERROR: Bad port");
  EXPECT_EQ(fake.Calls().size(), 2u);

  fake.ClearCalls();
  r = call("fw.add", R"({"action":"allow","port":"8080"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(fake.Calls().size(), 1u);  // an allow is not retried
}

TEST_F(FirewallActions, DeleteChecksNumberStampAndGuard) {
  const std::string numbered = fixture("ufw_numbered.txt");
  auto withList = [&] {
    fake.ClearCalls();
    fake.AddSequence("ufw", {{.out = numbered}, {.out = "Default: deny (incoming)\n"}, {}});
  };
  struct Case {
    std::string params, err;
  } refusals[] = {
      {R"({"num":99,"raw":"x"})", "Regel nicht gefunden – bitte neu laden"},
      {R"({"num":8,"raw":"53 ALLOW IN Anywhere"})", "die Regeln haben sich geändert – bitte neu laden"},
      {R"({"num":2,"raw":"22/tcp                     ALLOW IN    Anywhere                   # SSH"})",
       "diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden"},
  };
  for (const auto& c : refusals) {
    withList();
    auto r = call("fw.delete", c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().text, c.err);
    EXPECT_EQ(fake.CommandLines(), (Lines{"ufw status numbered", "ufw status verbose"}));
  }
  withList();
  auto r = call("fw.delete", R"({"num":14,"raw":"22/tcp (v6)                ALLOW IN    Anywhere (v6)              # SSH"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, R"({"ok":true})");
  EXPECT_EQ(fake.CommandLines().back(), "ufw --force delete 14");
}

TEST_F(FirewallActions, EnableInstallsUfwOpensNeedsAndSwitchesOn) {
  // apt-get "installs" ufw: the fake ufw appears on PATH only then; it also
  // records the environment entry it was given.
  fake.Add("ufw");
  std::filesystem::rename(fake.Dir() + "/ufw", fake.Dir() + "/ufw.later");
  fake.Add("apt-get", {.out = "Setting up ufw\n"});
  std::string apt = fake.Dir() + "/apt-get";
  std::string stub = fake.Dir() + "/apt-get.stub";
  std::filesystem::rename(apt, stub);
  {
    std::ofstream f(apt);
    const std::string& d = fake.Dir();
    f << "#!/bin/sh\necho \"$DEBIAN_FRONTEND\" > " << d << "/apt.env\n/bin/mv " << d << "/ufw.later " << d
      << "/ufw\nexec " << stub << " \"$@\"\n";
  }
  std::filesystem::permissions(apt, std::filesystem::perms::owner_all);

  LogWriter w;
  auto r = enableJob(true, w);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "null");
  EXPECT_EQ(fake.CommandLines(), (Lines{"apt-get install -y -q ufw", "ufw allow 22/tcp comment SSH",
                                        "ufw allow 9000/tcp comment Velmora Zuva", "ufw default deny incoming",
                                        "ufw default allow outgoing", "ufw --force enable"}));
  EXPECT_EQ(fake.Calls("ufw")[1].argv.back(), "Velmora Zuva");
  std::ifstream env(fake.Dir() + "/apt.env");
  std::string frontend;
  std::getline(env, frontend);
  EXPECT_EQ(frontend, "noninteractive");
  EXPECT_NE(w.text.find("Gebe frei, was der Server braucht:\n  22/tcp (SSH)\n  9000/tcp (Velmora Zuva)\n"),
            std::string::npos)
      << w.text;
  EXPECT_NE(w.text.find("ufw --force enable"), std::string::npos) << w.text;
  EXPECT_EQ(w.text.find("ufw allow"), std::string::npos) << "need rules stay out of the log";
}

TEST_F(FirewallActions, EnableFailuresAndSwitchingOff) {
  struct Case {
    std::vector<testing::FakeReply> ufw;
    bool on;
    Lines want;
    bool ok;
  } cases[] = {
      // a failing need ends the job before the firewall goes on
      {{{}, {.err = "ERROR: x\n", .status = 1}}, true, {"ufw allow 22/tcp comment SSH", "ufw allow 9000/tcp comment Velmora Zuva"}, false},
      // failing default policies are ignored, a failing enable is not
      {{{}, {}, {.status = 1}, {.status = 1}, {.status = 1}},
       true,
       {"ufw allow 22/tcp comment SSH", "ufw allow 9000/tcp comment Velmora Zuva", "ufw default deny incoming",
        "ufw default allow outgoing", "ufw --force enable"},
       false},
      {{{}}, false, {"ufw disable"}, true},
      {{{.status = 1}}, false, {"ufw disable"}, false},
  };
  for (const auto& c : cases) {
    fake.ClearCalls();
    fake.AddSequence("ufw", c.ufw);
    LogWriter w;
    auto r = enableJob(c.on, w);
    EXPECT_EQ(r.has_value(), c.ok) << c.want.back();
    EXPECT_EQ(fake.CommandLines(), c.want);
  }
}

TEST_F(FirewallActions, ProviderNeedsFollowTheAccessNeedsInRegistrationOrder) {
  // Providers stay registered for the whole test program; they only answer here.
  static bool active = false;
  static bool added = [] {
    AddNeedProvider([] {
      return active ? std::vector<FWNeed>{{"25565/tcp", "Spiel a"}, {"25565/udp", "Spiel a"}} : std::vector<FWNeed>{};
    });
    AddNeedProvider([] { return active ? std::vector<FWNeed>{{"25566/tcp", "Spiel b"}} : std::vector<FWNeed>{}; });
    return true;
  }();
  (void)added;
  active = true;
  std::vector<FWNeed> needs = fwNeeds();
  active = false;
  EXPECT_EQ(needs, (std::vector<FWNeed>{{"22/tcp", "SSH"},
                                        {"9000/tcp", "Velmora Zuva"},
                                        {"25565/tcp", "Spiel a"},
                                        {"25565/udp", "Spiel a"},
                                        {"25566/tcp", "Spiel b"}}));
}

}  // namespace
}  // namespace panel::system

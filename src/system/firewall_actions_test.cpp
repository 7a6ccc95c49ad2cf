// The firewall actions outside test mode, on the in-memory machine: the
// exact argv of every ufw, sshd and apt-get call, and what the actions make
// of their answers. One test runs through the real runner with fake programs,
// where one argument per value is the point.
#include <gtest/gtest.h>

#include "agent/machine.h"
#include "agent/registry.h"
#include "core/identity.h"
#include "support/fake_machine.h"
#include "support/fakeprog.h"
#include "support/testutil.h"
#include "system/firewall.h"
#include "system/firewall_internal.h"
#include "system/register.h"

namespace panel::system {
namespace {

using testing::FakeMachine;
using testing::ProgReply;
using testing::TestData;
using ruleLines = std::vector<std::string>;

// No lock: in these tests each writer is used from one thread.
struct logWriter : agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

class FirewallActions : public ::testing::Test {
 protected:
  // PANEL_DRYRUN is unset and PANEL_LISTEN fixed, so the panel port is 9000 in every test of this
  // fixture.
  testing::ScopedEnv live_{"PANEL_DRYRUN", nullptr};
  testing::ScopedEnv listen_{"PANEL_LISTEN", "127.0.0.1:9000"};
  FakeMachine m;
};

// Nothing is programmed, so ufw is not found and sshd gives no port: SSH on 22 comes first, then
// the panel port.
TEST_F(FirewallActions, StatusWithoutUfwHasNullRulesButNeeds) {
  EXPECT_EQ(json::Marshal(fwStatus(m)),
            R"({"installed":false,"active":false,"incoming":"deny","rules":null,)"
            R"("needs":[{"port":"22/tcp","comment":"SSH"},{"port":"9000/tcp","comment":"Velmora Zuva"}],"ssh_port":22})");
}

TEST_F(FirewallActions, StatusReadsBothListsAndTheSSHPort) {
  // "port abc" cannot be parsed and is skipped; the first parsable line, 2222, wins over the later
  // 2200.
  m.Program("/usr/sbin/sshd", {.out = "x 1\nport abc\nport 2222\nport 2200\n"});
  // The replies are handed out in call order: the first answers "status numbered", the second
  // "status verbose".
  m.ProgramSequence("/usr/sbin/ufw",
                    {{.out = TestData("ufw_numbered.txt")}, {.out = "Default: allow (incoming), allow (outgoing)\n"}});
  FWStatus s = fwStatus(m);
  EXPECT_EQ(m.CommandLines(), (ruleLines{"sshd -T", "ufw status numbered", "ufw status verbose"}));
  EXPECT_TRUE(s.Installed);
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Incoming, "allow");
  EXPECT_EQ(s.SSHPort, 2222);
  EXPECT_EQ(s.Needs[0], (FWNeed{"2222/tcp", "SSH"}));
  ASSERT_EQ(s.Rules->size(), 24u);
  EXPECT_FALSE((*s.Rules)[1].Guard);  // 22/tcp is no access port when SSH listens on 2222

  // A failing sshd falls back to 22, and the rule at index 1 is then guarded.
  m.Program("/usr/sbin/sshd", {.out = "sshd: no hostkeys available -- exiting.\n", .status = 1});
  m.ProgramSequence("/usr/sbin/ufw", {{.out = TestData("ufw_numbered.txt")}, {.out = TestData("ufw_verbose.txt")}});
  s = fwStatus(m);
  EXPECT_EQ(s.SSHPort, 22);
  EXPECT_EQ(s.Incoming, "deny");
  EXPECT_TRUE((*s.Rules)[1].Guard);

  // failing status runs read as an inactive firewall without rules
  m.Program("/usr/sbin/ufw", {.out = "ERROR: problem running\n", .status = 1});
  s = fwStatus(m);
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Active);
  ASSERT_TRUE(s.Rules.has_value());
  EXPECT_TRUE(s.Rules->empty());
}

// Host and port, bracketed IPv6 and a bare ":port" all give the port; no port or an empty one
// falls back to DefaultPort().
TEST_F(FirewallActions, PanelPortFromListenAddress) {
  struct Case {
    const char* listen;
    std::string want;
  } cases[] = {{"127.0.0.1:9000", "9000"}, {"[::1]:9001", "9001"}, {":9002", "9002"},
               {"127.0.0.1", DefaultPort()}, {"127.0.0.1:", DefaultPort()}, {"", DefaultPort()}};
  for (const auto& c : cases) {
    testing::ScopedEnv listen("PANEL_LISTEN", c.listen);
    EXPECT_EQ(panelPort(), c.want) << c.listen;
  }
}

TEST_F(FirewallActions, AddChecksThenRunsUfw) {
  m.Program("/usr/sbin/ufw");
  // A deny is inserted at position 1 so it comes before existing allows; the padded address is
  // trimmed.
  ASSERT_TRUE(addRule(m, R"({"action":"deny","port":"22","from":" 203.0.113.7 "})"));
  // Keys are matched regardless of case here, and a port range with a protocol passes checkAdd.
  ASSERT_TRUE(addRule(m, R"j({"Action":"allow","PORT":"30000:30100","proto":"udp","comment":"Spiele (alt)"})j"));
  ASSERT_TRUE(addRule(m, R"({"action":"allow","from":"2001:db8::/48"})"));
  // Each add reads the SSH port first, because checkAdd needs the current access ports.
  EXPECT_EQ(m.CommandLines(), (ruleLines{"sshd -T", "ufw insert 1 deny from 203.0.113.7 to any port 22", "sshd -T",
                                         "ufw allow proto udp from any to any port 30000:30100 comment Spiele (alt)",
                                         "sshd -T", "ufw allow from 2001:db8::/48 to any"}));
  // The comment with a space reaches ufw as one argument.
  EXPECT_EQ(m.Calls()[3].args.back(), "Spiele (alt)");

  m.ClearCalls();
  auto r = addRule(m, R"({"action":"deny","port":"9000"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "dieser Port wird für den Zugang zum Server gebraucht (Velmora Zuva) und kann nicht für alle gesperrt werden");
  // A numeric port fails decoding before fwNeeds runs, which is why only one "sshd -T" is left
  // below.
  EXPECT_EQ(addRule(m, R"({"action":"allow","port":8080})").error().text, "ungültige Parameter");
  EXPECT_EQ(m.CommandLines(), (ruleLines{"sshd -T"}));  // refusals run no ufw
}

// Through the real runner: each value reaches ufw as one argument, spaces
// and brackets included, and only the fake programs are on PATH.
TEST_F(FirewallActions, AddRunsUfwWithOneArgumentPerValue) {
  // Register runs once for the whole test program; a second registration of the same actions is
  // avoided by the static.
  static bool registered = [] {
    Register();
    return true;
  }();
  (void)registered;
  testing::FakeProgs fake;
  fake.Add("ufw");
  // The action is reached through the registry, as the agent would call it, so the real runner
  // starts the fake ufw.
  const agent::Handler* add = agent::Lookup("fw.add");
  ASSERT_TRUE(add);
  ASSERT_TRUE((*add)(R"j({"action":"allow","port":"30000:30100","proto":"udp","comment":"Spiele (alt)"})j"));
  ASSERT_EQ(fake.Calls("ufw").size(), 1u);
  EXPECT_EQ(fake.Calls("ufw")[0].argv, (ruleLines{"ufw", "allow", "proto", "udp", "from", "any", "to", "any", "port",
                                                  "30000:30100", "comment", "Spiele (alt)"}));
}

// The first ufw reply fails the insert; the second lets the append succeed.
TEST_F(FirewallActions, DenyFallsBackToAppendingWhenInsertFails) {
  m.ProgramSequence("ufw", {{.out = "ERROR: Invalid position '1'\n", .status = 1}, {}});
  ASSERT_TRUE(addRule(m, R"({"action":"deny","from":"203.0.113.0/24"})"));
  EXPECT_EQ(m.CommandLines(), (ruleLines{"sshd -T", "ufw insert 1 deny from 203.0.113.0/24 to any",
                                         "ufw deny from 203.0.113.0/24 to any"}));

  m.ClearCalls();
  // Every ufw call fails now, so the error comes from the append: three calls in all, sshd, insert
  // and append.
  m.Program("ufw", {.out = "ERROR: Bad port\n", .status = 1});
  auto r = addRule(m, R"({"action":"deny","port":"8080","proto":"tcp"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ufw: ERROR: Bad port");
  EXPECT_EQ(m.Calls().size(), 3u);

  m.ClearCalls();
  // Two calls: sshd and the single allow.
  r = addRule(m, R"({"action":"allow","port":"8080"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(m.Calls().size(), 2u);  // an allow is not retried
}

TEST_F(FirewallActions, DeleteChecksNumberStampAndGuard) {
  const std::string numbered = TestData("ufw_numbered.txt");
  auto withList = [&] {
    m.ClearCalls();
    // Three replies: numbered list, verbose status, and the delete itself if the checks pass.
    m.ProgramSequence("ufw", {{.out = numbered}, {.out = "Default: deny (incoming)\n"}, {}});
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
    auto r = deleteRule(m, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().text, c.err);
    // A refusal stops after reading the status; no delete is run.
    EXPECT_EQ(m.CommandLines(), (ruleLines{"sshd -T", "ufw status numbered", "ufw status verbose"}));
  }
  withList();
  // The test expects the v6 copy of the SSH rule, unlike rule 2, to pass the guard check and be
  // deleted by its number.
  auto r = deleteRule(m, R"({"num":14,"raw":"22/tcp (v6)                ALLOW IN    Anywhere (v6)              # SSH"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(*r), R"({"ok":true})");
  EXPECT_EQ(m.CommandLines().back(), "ufw --force delete 14");

  // Without ufw there are no rules to delete.
  FakeMachine bare;
  // With no ufw Rules is null, so every number is reported as not found.
  EXPECT_EQ(deleteRule(bare, R"({"num":1,"raw":"x"})").error().text, "Regel nicht gefunden – bitte neu laden");
}

TEST_F(FirewallActions, EnableInstallsUfwOpensNeedsAndSwitchesOn) {
  // apt-get "installs" ufw: ufw is found only after it ran.
  m.On("apt-get", [this](const std::vector<std::string>&) {
    m.Program("/usr/sbin/ufw");
    return ProgReply{"Setting up ufw\n"};
  });
  logWriter w;
  // The game servers' ports come with the request, from the panel's records.
  auto r = enableJob(m, true, {{"25565/tcp", "Gameserver 3fa91c"}, {"25565/udp", "Gameserver 3fa91c"}}, w);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "null");
  // Order: install, SSH port, one allow per need (access ports, then the caller's), both default
  // policies, enable.
  EXPECT_EQ(m.CommandLines(), (ruleLines{"apt-get install -y -q ufw", "sshd -T", "ufw allow 22/tcp comment SSH",
                                         "ufw allow 9000/tcp comment Velmora Zuva",
                                         "ufw allow 25565/tcp comment Gameserver 3fa91c",
                                         "ufw allow 25565/udp comment Gameserver 3fa91c", "ufw default deny incoming",
                                         "ufw default allow outgoing", "ufw --force enable"}));
  EXPECT_EQ(m.Calls()[3].args.back(), "Velmora Zuva");
  EXPECT_EQ(m.Calls()[0].env, ruleLines{"DEBIAN_FRONTEND=noninteractive"});
  EXPECT_NE(w.text.find("Gebe frei, was der Server braucht:\n  22/tcp (SSH)\n  9000/tcp (Velmora Zuva)\n"),
            std::string::npos)
      << w.text;
  // Commands run with the writer appear in the log with their command line.
  EXPECT_NE(w.text.find("ufw --force enable"), std::string::npos) << w.text;
  EXPECT_EQ(w.text.find("ufw allow"), std::string::npos) << "need rules stay out of the log";
}

// Each case gets its own machine; ufw replies are used in call order.
TEST_F(FirewallActions, EnableFailuresAndSwitchingOff) {
  struct Case {
    std::vector<ProgReply> ufw;
    bool on;
    ruleLines want;
    bool ok;
  } cases[] = {
      // a failing need ends the job before the firewall goes on
      {{{}, {.out = "ERROR: x\n", .status = 1}},
       true,
       {"ufw allow 22/tcp comment SSH", "ufw allow 9000/tcp comment Velmora Zuva"},
       false},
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
    FakeMachine fm;
    fm.ProgramSequence("/usr/sbin/ufw", c.ufw);
    logWriter w;
    auto r = enableJob(fm, c.on, {}, w);
    EXPECT_EQ(r.has_value(), c.ok) << c.want.back();
    auto lines = fm.CommandLines();
    // The SSH port read is removed so each case lists only the ufw calls.
    std::erase(lines, "sshd -T");
    EXPECT_EQ(lines, c.want);
  }
}

// What a caller names as needed reaches ufw only as a single port with its
// protocol and a plain comment.
TEST(CheckExtraNeeds, OnlySinglePortsWithPlainComments) {
  struct {
    FWNeed need;
    bool ok;
  } cases[] = {
      {{"25565/tcp", "Gameserver 3fa91c"}, true},
      {{"1/udp", ""}, true},
      {{"65535/udp", "x"}, true},
      {{"0/tcp", "x"}, false},
      {{"65536/tcp", "x"}, false},
      {{"25565", "x"}, false},
      {{"25000:26000/tcp", "x"}, false},
      {{"25565/tcp ", "x"}, false},
      {{"25565/icmp", "x"}, false},
      {{"any", "x"}, false},
      {{"25565/tcp", "a\nb"}, false},
      {{"25565/tcp", "x; rm"}, false},
      {{"25565/tcp", std::string(61, 'a')}, false},
  };
  for (const auto& c : cases) {
    auto st = checkExtraNeeds({c.need});
    EXPECT_EQ(st.has_value(), c.ok) << c.need.Port << " " << c.need.Comment;
    if (!st) EXPECT_EQ(st.error().text, "ungültige Port-Freigabe");
  }
  // One entry over kMaxExtraNeeds is refused even though every entry is valid.
  EXPECT_FALSE(checkExtraNeeds(std::vector<FWNeed>(kMaxExtraNeeds + 1, {"25565/tcp", "x"})));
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
  std::vector<FWNeed> needs = fwNeeds(m);
  active = false;
  // The access needs come first, then each provider's entries in the order the providers were
  // added.
  EXPECT_EQ(needs, (std::vector<FWNeed>{{"22/tcp", "SSH"},
                                        {"9000/tcp", "Velmora Zuva"},
                                        {"25565/tcp", "Spiel a"},
                                        {"25565/udp", "Spiel a"},
                                        {"25566/tcp", "Spiel b"}}));
}

}  // namespace
}  // namespace panel::system

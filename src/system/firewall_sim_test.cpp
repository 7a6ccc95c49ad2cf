// The firewall in test mode: a JSON file stands in for ufw.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/registry.h"
#include "agent/machine.h"
#include "support/fake_machine.h"
#include "support/testutil.h"
#include "system/firewall.h"
#include "system/firewall_internal.h"
#include "system/register.h"

namespace panel::system {
namespace {

// Collects everything a job writes into one string, so a test can compare the whole log of
// simEnableJob at once.
struct logWriter : agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

// Looks the action up in the agent registry the way a request would and runs its handler on the
// raw JSON parameters; an unregistered name comes back as a failed result, so it shows up as a
// failed assertion.
Result<std::string> call(const char* action, const std::string& params) {
  const agent::Handler* h = agent::Lookup(action);
  if (!h) return Fail(std::string("no action ") + action);
  return (*h)(params);
}

// Reads the whole file into a string; a file that cannot be opened reads as empty text.
std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FirewallTestMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function-local static runs Register exactly once per test binary, although gtest calls
    // SetUp before every test, so all tests of the fixture share one registration.
    static bool registered = [] {
      Register();
      return true;
    }();
    (void)registered;
  }
  // Members are built in declaration order, so tmp must stay above dir and dir above data, which
  // points PANEL_DATA at the fresh directory of each test.
  testing::TempDir tmp{"fwsim"};
  std::string dir = tmp.path();
  testing::ScopedEnv data{"PANEL_DATA", dir};
  testing::ScopedEnv dry{"PANEL_DRYRUN", "1"};
  // The listen port given here is the one the enable test expects to see guarded as 9443/tcp.
  testing::ScopedEnv listen{"PANEL_LISTEN", ":9443"};
  // Stays without programs: test mode touches nothing of the machine.
  testing::FakeMachine machine;
  // Routes the agent's host to the fake machine, so the checks of Calls() and Writes() at the end
  // of each test can prove nothing reached it.
  agent::ScopedHost host{machine};
};

TEST_F(FirewallTestMode, RulesOrderDuplicatesAndDeletion) {
  ASSERT_TRUE(call("fw.add", R"({"action":"allow","port":"8080","proto":"tcp","comment":"Web"})"));
  ASSERT_TRUE(call("fw.add", R"({"action":"deny","from":"203.0.113.7"})"));
  ASSERT_TRUE(call("fw.add", R"({"action":"allow","port":"8080","proto":"tcp","comment":"Web"})"));
  ASSERT_TRUE(call("fw.add", R"({"action":"deny","port":"25","from":"2001:db8::/48"})"));
  ASSERT_TRUE(call("fw.add", R"({"action":"allow","from":"198.51.100.0/24"})"));
  // Each stored rule is to|action|from|comment: an empty side becomes Anywhere, and port and proto
  // are joined, as in 8080/tcp.
  EXPECT_EQ(readFile(dir + "/firewall-test.json"),
            R"({"active":false,"rules":["25|DENY|2001:db8::/48|","Anywhere|DENY|203.0.113.7|",)"
            R"("8080/tcp|ALLOW|Anywhere|Web","Anywhere|ALLOW|198.51.100.0/24|"]})");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/firewall-test.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // In test mode the status counts as installed even with no firewall program on the fake machine,
  // and SSHPort is 22.
  FWStatus s = simStatus();
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.SSHPort, 22);
  ASSERT_EQ(s.Rules->size(), 4u);
  // Rules are numbered from 1, and Raw is the ufw-style line with its column padding. V6 stays
  // false for every rule, including the one with an IPv6 source.
  EXPECT_EQ((*s.Rules)[0], (FWRule{1, "25", "DENY", "2001:db8::/48", false, "", "25                         DENY IN    2001:db8::/48"}));
  EXPECT_EQ((*s.Rules)[2].Comment, "Web");
  EXPECT_EQ((*s.Rules)[3].From, "198.51.100.0/24");
  for (const auto& r : *s.Rules) EXPECT_FALSE(r.V6);

  // A delete must match both the number and the exact Raw text. The same rule with collapsed
  // spaces counts as changed rules, and number 5 of 4 counts as not found; both errors ask for a
  // reload rather than deleting whatever now sits at that place.
  auto r = call("fw.delete", R"({"num":1,"raw":"25 DENY IN 2001:db8::/48"})");
  EXPECT_EQ(r.error().text, "die Regeln haben sich geändert – bitte neu laden");
  r = call("fw.delete", R"({"num":5,"raw":""})");
  EXPECT_EQ(r.error().text, "Regel nicht gefunden – bitte neu laden");
  r = call("fw.delete", R"({"num":1,"raw":"25                         DENY IN    2001:db8::/48"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, R"({"ok":true})");
  s = simStatus();
  ASSERT_EQ(s.Rules->size(), 3u);
  // Deleting rule 1 moves the former second rule to the front.
  EXPECT_EQ((*s.Rules)[0].From, "203.0.113.7");
  EXPECT_TRUE(machine.Calls().empty());
  EXPECT_TRUE(machine.Writes().empty());
}

// The game servers' ports come with the request, checked, in test mode too.
TEST_F(FirewallTestMode, NeedsFromTheRequestAreCheckedAndListed) {
  // Port needs sent with the request are checked and then echoed back in the status JSON with
  // their comments.
  auto st = call("fw.status", R"({"needs":[{"port":"25565/tcp","comment":"Gameserver 3fa91c"}]})");
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_NE(st->find(R"({"port":"25565/tcp","comment":"Gameserver 3fa91c"})"), std::string::npos) << *st;
  for (const char* action : {"fw.status", "fw.enable"}) {
    // A range covering every port is refused with the same text by both fw.status and fw.enable,
    // even when the firewall is switched on.
    auto bad = call(action, R"({"on":true,"needs":[{"port":"1:65535/tcp","comment":"x"}]})");
    ASSERT_FALSE(bad) << action;
    EXPECT_EQ(bad.error().text, "ungültige Port-Freigabe");
  }
}

TEST_F(FirewallTestMode, EnableOpensNeedsGuardsThemAndSwitchesOff) {
  ASSERT_TRUE(call("fw.add", R"({"action":"deny","from":"203.0.113.7"})"));
  logWriter w;
  // Switching on adds guard rules for SSH (22/tcp) and for the listen port. They land after the
  // existing deny, at places 2 and 3, and each one is written to the job log.
  ASSERT_TRUE(simEnableJob(true, {}, w));
  EXPECT_EQ(w.text, "Gebe frei, was der Server braucht:\n  22/tcp (SSH)\n  9443/tcp (Velmora Zuva)\n");
  FWStatus s = simStatus();
  EXPECT_TRUE(s.Active);
  ASSERT_EQ(s.Rules->size(), 3u);
  EXPECT_EQ((*s.Rules)[1].To, "22/tcp");
  EXPECT_TRUE((*s.Rules)[1].Guard);
  EXPECT_TRUE((*s.Rules)[2].Guard);
  // Uses the guard's own Raw text, so the only reason left for the refusal is the guard itself.
  auto r = call("fw.delete", R"({"num":2,"raw":")" + (*s.Rules)[1].Raw + R"("})");
  EXPECT_EQ(r.error().text, "diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");

  // Switching off keeps every rule and only clears Active.
  ASSERT_TRUE(simEnableJob(true, {}, w));  // a second time stores nothing twice
  EXPECT_EQ(simStatus().Rules->size(), 3u);
  ASSERT_TRUE(simEnableJob(false, {}, w));
  s = simStatus();
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Rules->size(), 3u);
  EXPECT_TRUE(machine.Calls().empty());
  EXPECT_TRUE(machine.Writes().empty());
}

TEST_F(FirewallTestMode, DamagedFileReadsAsEmptyAndIsRewritten) {
  // Broken JSON, an array, a field of the wrong type and an empty file each load as an inactive
  // firewall with no rules.
  for (const char* text : {"{not json", "[]", R"({"active":"yes"})", ""}) {
    std::ofstream(dir + "/firewall-test.json") << text;
    fwSim sim = loadSim();
    EXPECT_FALSE(sim.Active) << text;
    EXPECT_TRUE(sim.Rules.empty()) << text;
  }
  // The next add replaces the damaged file as a whole; a port given without proto is stored as
  // plain 80.
  ASSERT_TRUE(call("fw.add", R"({"action":"allow","port":"80"})"));
  EXPECT_EQ(readFile(dir + "/firewall-test.json"), R"({"active":false,"rules":["80|ALLOW|Anywhere|"]})");
}

// simText prints a Status line and then one line per rule: a bracketed two-place number, then the
// padded To, action with IN, and From columns, then "# comment" only when a comment exists.
TEST(FirewallSimText, LaysOutRulesLikeUfw) {
  fwSim sim{true, {"22/tcp|ALLOW|Anywhere|SSH", "Anywhere|DENY|203.0.113.7|", "8080|ALLOW|Anywhere|Bü"}};
  std::string want =
      "Status: active\n"
      "[ 1] 22/tcp                     ALLOW IN    Anywhere                   # SSH\n"
      "[ 2] Anywhere                   DENY IN    203.0.113.7               \n"
      "[ 3] 8080                       ALLOW IN    Anywhere                   # Bü\n";
  EXPECT_EQ(simText(sim), want);
  fwSim many;
  for (int i = 0; i < 10; ++i) many.Rules.push_back("80|ALLOW|Anywhere|");
  // With ten rules, the tenth number fills both places of the bracket, leaving no leading space.
  EXPECT_EQ(simText(many).substr(simText(many).rfind('[')), "[10] 80                         ALLOW IN    Anywhere                  \n");
}

}  // namespace
}  // namespace panel::system

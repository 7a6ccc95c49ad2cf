/*
 * Tests for the network address code, in two groups. Pure-step tests feed captured "ip -j addr"
 * output (the ip_addr.json fixture) and literal strings through the parser, the address
 * classifier, the list builder, the networkd file matcher, the persistence texts and the interface
 * name check. The NetActions fixture runs netList and netExtra against a FakeMachine that answers
 * "ip" and "systemctl" from scripted replies and records every call and write. Its changes()
 * helper drains the recorded non-query calls, so each check sees only the commands issued since
 * the previous one.
 */
#include "system/net.h"

#include <gtest/gtest.h>

#include "core/goutil.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::system {
namespace {

using testing::FakeMachine;
using testing::ProgReply;
using testing::TestData;
using texts = std::vector<std::string>;

// The fixture holds five links, in order lo, tap0, ext0 and two more. parseIPJSON keeps ext0's
// link-local fe80 address; dropping it is left to buildNetList.
TEST(NetParse, CapturedIPJSON) {
  auto links = parseIPJSON(TestData("ip_addr.json"));
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0].Name, "lo");
  EXPECT_TRUE(links[0].Loopback);
  EXPECT_EQ(links[1].Name, "tap0");
  EXPECT_FALSE(links[1].Up);
  EXPECT_EQ(links[1].MAC, "ee:f9:c0:89:cb:2d");
  EXPECT_TRUE(links[1].Addrs.empty());
  EXPECT_EQ(links[2].Name, "ext0");
  EXPECT_TRUE(links[2].Up);
  EXPECT_EQ(links[2].Addrs, (texts{"203.0.113.10/24", "10.1.2.3/8", "198.51.100.7/32", "2001:db8::10/64",
                                   "fe80::dc8e:50ff:fee8:4872/64"}));
}

TEST(NetParse, BrokenIPJSON) {
  for (const char* text : {"", "{}", "[1,2]", "[{\"ifname\":5}]", "[{\"ifname\":\"x\",\"addr_info\":7}]", "[{", "null"}) {
    auto links = parseIPJSON(text);
    for (const auto& l : links) EXPECT_TRUE(l.Addrs.empty()) << text;
  }
  auto links = parseIPJSON(
      R"([{"ifname":"e","address":"0.0.0.0","flags":"UP","addr_info":[{"local":"1.2.3.4"},{"local":"1.2.3.5","prefixlen":"24"},{"local":"1.2.3.6","prefixlen":24}]}])");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].MAC, "");  // a tunnel's "address" is no hardware address
  EXPECT_FALSE(links[0].Up);
  EXPECT_EQ(links[0].Addrs, texts{"1.2.3.6/24"});
}

TEST(NetParse, ListMarksMainAndManaged) {
  ExtraIPs extra{{"ext0", {"198.51.100.7/32"}}};
  auto list = buildNetList(parseIPJSON(TestData("ip_addr.json")), extra);
  ASSERT_EQ(list.size(), 2u);  // lo, docker0 and br-abc are left out
  EXPECT_EQ(list[0].Name, "tap0");
  // An interface without addresses marshals its empty list as null.
  EXPECT_EQ(json::Marshal(list[0]), R"({"name":"tap0","mac":"ee:f9:c0:89:cb:2d","up":false,"addrs":null})");
  const auto& a = list[1].Addrs;
  ASSERT_EQ(a.size(), 4u);  // the link-local address is left out
  EXPECT_EQ(a[0], (NetIP{"203.0.113.10/24", false, "öffentlich", false, true}));
  EXPECT_EQ(a[1], (NetIP{"10.1.2.3/8", false, "privat", false, false}));
  EXPECT_EQ(a[2], (NetIP{"198.51.100.7/32", false, "öffentlich", true, false}));
  EXPECT_EQ(a[3], (NetIP{"2001:db8::10/64", true, "öffentlich", false, true}));
}

TEST(NetParse, AddressClasses) {
  struct {
    const char* in;
    const char* canon;  // "" = does not parse
    bool v6, linkLocal, priv;
  } cases[] = {
      {"192.168.1.5/24", "192.168.1.5/24", false, false, true},
      {"172.31.0.1/16", "172.31.0.1/16", false, false, true},
      {"172.32.0.1/16", "172.32.0.1/16", false, false, false},
      {"169.254.3.4/16", "169.254.3.4/16", false, true, false},
      {"fd00::1/64", "fd00::1/64", true, false, true},
      {"FE80::1/64", "fe80::1/64", true, true, false},
      {"2001:DB8:0:0:0:0:0:1/128", "2001:db8::1/128", true, false, false},
      {"::ffff:10.0.0.1/120", "10.0.0.1/24", false, false, true},
      {"1.2.3.4/33", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4/", ""},
      {"1.2.3.4/-1", ""},
      {"fe80::1%eth0/64", ""},
      {"x/8", ""},
  };
  for (const auto& c : cases) {
    auto r = classifyCIDR(c.in);
    if (!*c.canon) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->Canonical, c.canon);
    EXPECT_EQ(r->V6, c.v6) << c.in;
    EXPECT_EQ(r->LinkLocal, c.linkLocal) << c.in;
    EXPECT_EQ(r->Private, c.priv) << c.in;
  }
}

// Whitespace around the key and several names per line are allowed. A glob is not expanded, a
// longer name such as eth00 does not match, other keys like OriginalName do not count, and a
// commented line's key is "# Name".
TEST(NetParse, NetworkFileNamesTheInterface) {
  struct {
    const char* text;
    const char* iface;
    bool want;
  } cases[] = {
      {"[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n", "eth0", true},
      {"[Match]\n  Name = eth1 eth0  \n", "eth0", true},
      {"[Match]\nName=eth*\n", "eth0", false},
      {"[Match]\nName=eth00\n", "eth0", false},
      {"[Match]\nOriginalName=eth0\n", "eth0", false},
      {"[Match]\nMACAddress=52:54:00:12:34:56\n", "eth0", false},
      {"# Name=eth0\n", "eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(networkNames(c.text, c.iface), c.want) << c.text;
}

// The expectations show a match in /run/systemd/network winning over the lower-numbered
// 05-eth0.network in /etc. Within /run, 10-a names eth1, so 20-b is the first eth0 match. The name
// "15-x.network.d" does not count, and neither do hidden files. The broken link and the fifo in
// /lib do not stop eth2 from being found, and the missing directory is skipped. Only the file name
// is returned.
TEST(NetParse, NetworkFileSearchOrder) {
  FakeMachine m;
  m.SetFile("/etc/systemd/network/05-eth0.network", "[Match]\nName=eth0\n");
  m.SetFile("/run/systemd/network/20-b.network", "[Match]\nName=eth0\n");
  m.SetFile("/run/systemd/network/10-a.network", "[Match]\nName=eth1\n");
  m.SetFile("/run/systemd/network/15-x.network.d", "[Match]\nName=eth0\n");
  m.SetFile("/run/systemd/network/.30-hidden.network", "[Match]\nName=eth4\n");
  m.SetFile("/lib/systemd/network/01-eth2.network", "[Match]\nName=eth2\n");
  m.SetLink("/lib/systemd/network/00-gone.network", "/nowhere");
  m.SetSpecial("/lib/systemd/network/02-fifo.network");
  texts dirs = {"/run/systemd/network", "/etc/systemd/network", "/lib/systemd/network", "/missing"};
  EXPECT_EQ(networkdFileIn(m, dirs, "eth0"), "20-b.network");
  EXPECT_EQ(networkdFileIn(m, dirs, "eth1"), "10-a.network");
  EXPECT_EQ(networkdFileIn(m, dirs, "eth2"), "01-eth2.network");
  EXPECT_EQ(networkdFileIn(m, dirs, "eth3"), "");
  EXPECT_EQ(networkdFileIn(m, dirs, "eth4"), "") << "a hidden file is no match for *";
}

// The expected JSON of the store lists eth0 before eth1 even though eth1 is given first, and
// indents one space per level.
TEST(NetParse, PersistenceFiles) {
  EXPECT_EQ(dropInText({"203.0.113.20/32", "2001:db8:1::5/128"}),
            "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\nAddress=203.0.113.20/32\n"
            "Address=2001:db8:1::5/128\n");
  EXPECT_EQ(fallbackUnitText({{"203.0.113.20/32", "eth0"}, {"198.51.100.9/32", "ens4"}}),
            TestData("extra-ips.service"));
  ExtraIPs m{{"eth1", {"203.0.113.20/32"}}, {"eth0", {"198.51.100.9/32", "2001:db8:1::5/128"}}};
  EXPECT_EQ(extraIPsJSON(m),
            "{\n \"eth0\": [\n  \"198.51.100.9/32\",\n  \"2001:db8:1::5/128\"\n ],\n \"eth1\": [\n  "
            "\"203.0.113.20/32\"\n ]\n}");
}

// Fifteen characters pass and sixteen fail. Path pieces, spaces, a newline and the non-ASCII byte
// of "ä" are all refused with the same text.
TEST(NetCheck, InterfaceNames) {
  for (const char* ok : {"eth0", "ens3", "enp0s31f6", "bond0.100", "wg_0", "a-b", "abcdefghijklmno"}) {
    EXPECT_TRUE(checkIfaceName(ok)) << ok;
  }
  for (const char* bad : {"", "lo", ".", "..", "abcdefghijklmnop", "eth0/x", "../eth0", "eth 0", "eth0\n", "äth0"}) {
    auto st = checkIfaceName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "ungültige Schnittstelle");
  }
}

// The actions outside test mode on the in-memory machine: "ip -j addr" shows
// the fixture's interfaces, ext0 among them.
class NetActions : public ::testing::Test {
 protected:
  // "ip -j addr" returns the fixture. Any other ip call returns ipReply, which tests set to a
  // failure when needed. "systemctl is-active" exits 3 when networkd is false and 0 otherwise. The
  // /sys/class/net/ext0 entry makes ext0 an existing interface, while eth9 has none.
  void SetUp() override {
    m.On("ip", [this](const texts& args) {
      if (args == texts{"-j", "addr"}) return ProgReply{TestData("ip_addr.json")};
      return ipReply;
    });
    m.On("systemctl", [this](const texts& args) { return ProgReply{"", args[0] == "is-active" && !networkd ? 3 : 0}; });
    m.Program("networkctl");
    m.SetDir("/sys/class/net/ext0");
  }
  // What net.extra changed: the programs it ran (not the query of the list).
  texts changes() {
    // Clearing after reading means the next call returns only commands run since this one.
    texts out;
    for (const auto& c : m.Calls())
      if (!c.query) out.push_back(c.CommandLine());
    m.ClearCalls();
    return out;
  }

  // Points the store at /etc/redazedivu, which is where the extra-ips.json paths below live.
  testing::ScopedEnv etc_{"PANEL_ETC", "/etc/redazedivu"};
  FakeMachine m;
  bool networkd = true;
  ProgReply ipReply;
};

TEST_F(NetActions, ListMarksStoredAddressesAndNetworkd) {
  m.SetFile("/etc/redazedivu/extra-ips.json", R"({"ext0":["198.51.100.7/32"]})");
  auto r = netList(m, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->Networkd);
  ASSERT_EQ(r->Ifaces.size(), 2u);
  EXPECT_TRUE(r->Ifaces[1].Addrs[2].Managed);
  EXPECT_EQ(m.CommandLines(), (texts{"ip -j addr", "systemctl is-active --quiet systemd-networkd"}));
  networkd = false;
  m.SetFile("/etc/redazedivu/extra-ips.json", "{kaputt");
  r = netList(m, false);
  EXPECT_FALSE(r->Networkd);
  EXPECT_FALSE(r->Ifaces[1].Addrs[2].Managed) << "a damaged store reads as empty";
}

TEST_F(NetActions, ExtraRefusalsChangeNothing) {
  texts many;
  for (int i = 0; i < 65; ++i) many.push_back("\"203.0.113." + std::to_string(i) + "\"");
  struct {
    std::string params, want;
  } cases[] = {
      {R"({"iface":"ext0","addrs":"x"})", "ungültige Parameter"},
      {R"({"iface":"lo","addrs":[]})", "ungültige Schnittstelle"},
      {R"({"iface":"..","addrs":[]})", "ungültige Schnittstelle"},
      {R"({"iface":".","addrs":[]})", "ungültige Schnittstelle"},
      {R"({"iface":"eth9","addrs":[]})", "Schnittstelle eth9 gibt es nicht"},
      {R"({"iface":"ext0","addrs":[)" + go::Join(many, ",") + "]}", "höchstens 64 zusätzliche Adressen"},
      {R"({"iface":"ext0","addrs":["nope"]})", "\"nope\" ist keine IP-Adresse"},
      {R"({"iface":"ext0","addrs":["203.0.113.20","203.0.113.10"]})",
       "203.0.113.10 ist schon auf dem Server eingerichtet"},
      {R"({"iface":"ext0","addrs":["2001:DB8::10"]})", "2001:db8::10 ist schon auf dem Server eingerichtet"},
  };
  for (const auto& c : cases) {
    auto r = netExtra(m, false, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_EQ(changes(), texts{}) << c.params;
  }
  EXPECT_EQ(m.Writes(), texts{});
}

TEST_F(NetActions, ExtraThroughNetworkdDropIn) {
  m.SetFile("/etc/systemd/network/10-ext0.network", "[Match]\nName=ext0\n");
  auto r = netExtra(m, false, R"({"iface":"ext0","addrs":["203.0.113.20","2001:db8:1::5","203.0.113.20/32"]})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(*r), R"({"ok":true,"addrs":["203.0.113.20/32","2001:db8:1::5/128"]})");
  const std::string dropIn = "/etc/systemd/network/10-ext0.network.d/90-redazedivu-ips.conf";
  EXPECT_EQ(m.Writes(), (texts{dropIn, "/etc/redazedivu/extra-ips.json"})) << "the map is stored once applied";
  EXPECT_EQ(changes(),
            (texts{"systemctl is-active --quiet systemd-networkd", "networkctl reload", "networkctl reconfigure ext0",
                   "ip addr replace 203.0.113.20/32 dev ext0", "ip addr replace 2001:db8:1::5/128 dev ext0"}));
  EXPECT_EQ(m.File(dropIn), dropInText({"203.0.113.20/32", "2001:db8:1::5/128"}));
  EXPECT_EQ(m.Mode(dropIn), 0644u);
  EXPECT_EQ(m.File("/etc/redazedivu/extra-ips.json"),
            extraIPsJSON({{"ext0", {"203.0.113.20/32", "2001:db8:1::5/128"}}}));

  // Emptying removes the addresses and the drop-in.
  r = netExtra(m, false, R"({"iface":"ext0","addrs":[]})");
  // On emptying, the addresses are deleted first and networkd is reloaded afterwards. The reply
  // lists null, and the store keeps "{}" rather than an "ext0" key.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(*r), R"({"ok":true,"addrs":null})");
  EXPECT_EQ(changes(), (texts{"ip addr del 203.0.113.20/32 dev ext0", "ip addr del 2001:db8:1::5/128 dev ext0",
                              "systemctl is-active --quiet systemd-networkd", "networkctl reload",
                              "networkctl reconfigure ext0"}));
  EXPECT_FALSE(m.Exists(dropIn));
  EXPECT_EQ(m.File("/etc/redazedivu/extra-ips.json"), "{}");
}

// Without networkd the address is applied with ip, and the panel's own unit is then written,
// followed by daemon-reload and enable. Removal runs the steps in reverse: del, disable,
// daemon-reload, and the unit file is deleted.
TEST_F(NetActions, ExtraThroughThePanelsUnitWithoutNetworkd) {
  networkd = false;
  m.SetFile("/etc/systemd/network/10-ext0.network", "[Match]\nName=ext0\n");  // not read: networkd is off
  ASSERT_TRUE(netExtra(m, false, R"({"iface":"ext0","addrs":["203.0.113.20"]})"));
  EXPECT_EQ(changes(),
            (texts{"systemctl is-active --quiet systemd-networkd", "ip addr replace 203.0.113.20/32 dev ext0",
                   "systemctl daemon-reload", "systemctl enable redazedivu-extra-ips.service"}));
  const std::string unit = "/etc/systemd/system/redazedivu-extra-ips.service";
  EXPECT_EQ(m.File(unit), fallbackUnitText({{"203.0.113.20/32", "ext0"}}));

  ASSERT_TRUE(netExtra(m, false, R"({"iface":"ext0","addrs":[]})"));
  EXPECT_EQ(changes(), (texts{"ip addr del 203.0.113.20/32 dev ext0", "systemctl is-active --quiet systemd-networkd",
                              "systemctl disable redazedivu-extra-ips.service", "systemctl daemon-reload"}));
  EXPECT_FALSE(m.Exists(unit));
}

// The error reads "<cidr> auf <iface>: ip: <output>" with the trailing newline of ip's output
// removed. Neither the unit nor the store is written after the failure.
TEST_F(NetActions, ExtraReportsAFailingAddress) {
  networkd = false;
  ipReply = {"RTNETLINK answers: Operation not permitted\n", 2};
  auto r = netExtra(m, false, R"({"iface":"ext0","addrs":["203.0.113.20"]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "203.0.113.20/32 auf ext0: ip: RTNETLINK answers: Operation not permitted");
  EXPECT_FALSE(m.Exists("/etc/systemd/system/redazedivu-extra-ips.service"));
  EXPECT_FALSE(m.Exists("/etc/redazedivu/extra-ips.json")) << "a change that failed is not stored";
}

// Test mode keeps only the store: the sample interface stands in for the
// machine, and no program runs.
TEST_F(NetActions, TestModeKeepsOnlyTheStore) {
  // eth0 is the sample interface of test mode. The stored address appears last on it, no program
  // is called, and the store is the only write.
  auto r = netExtra(m, true, R"({"iface":"eth0","addrs":["203.0.113.20"]})");
  ASSERT_TRUE(r) << r.error().text;
  auto list = netList(m, true);
  EXPECT_FALSE(list->Networkd);
  EXPECT_EQ(list->Ifaces[0].Addrs.back().CIDR, "203.0.113.20/32");
  EXPECT_EQ(m.Calls().size(), 0u);
  EXPECT_EQ(m.Writes(), texts{"/etc/redazedivu/extra-ips.json"});
}

}  // namespace
}  // namespace panel::system

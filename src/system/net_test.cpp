#include "system/net.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "system/testutil_fixture.h"

namespace panel::system {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

TEST(NetParse, CapturedIPJSON) {
  auto links = parseIPJSON(fixture("ip_addr.json"));
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0].Name, "lo");
  EXPECT_TRUE(links[0].Loopback);
  EXPECT_EQ(links[1].Name, "tap0");
  EXPECT_FALSE(links[1].Up);
  EXPECT_EQ(links[1].MAC, "ee:f9:c0:89:cb:2d");
  EXPECT_TRUE(links[1].Addrs.empty());
  EXPECT_EQ(links[2].Name, "ext0");
  EXPECT_TRUE(links[2].Up);
  EXPECT_EQ(links[2].Addrs, (V{"203.0.113.10/24", "10.1.2.3/8", "198.51.100.7/32", "2001:db8::10/64",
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
  EXPECT_EQ(links[0].Addrs, V{"1.2.3.6/24"});
}

TEST(NetParse, ListMarksMainAndManaged) {
  ExtraIPs extra{{"ext0", {"198.51.100.7/32"}}};
  auto list = buildNetList(parseIPJSON(fixture("ip_addr.json")), extra);
  ASSERT_EQ(list.size(), 2u);  // lo, docker0 and br-abc are left out
  EXPECT_EQ(list[0].Name, "tap0");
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

TEST(NetParse, NetworkFileSearchOrder) {
  std::string base = fs::temp_directory_path() / "netd-XXXXXX";
  base = ::mkdtemp(base.data());
  for (const char* d : {"/run", "/etc", "/lib"}) fs::create_directories(base + d);
  auto put = [&](const std::string& p, const char* text) { std::ofstream(base + p) << text; };
  put("/etc/05-eth0.network", "[Match]\nName=eth0\n");
  put("/run/20-b.network", "[Match]\nName=eth0\n");
  put("/run/10-a.network", "[Match]\nName=eth1\n");
  put("/run/15-x.network.d", "[Match]\nName=eth0\n");
  put("/lib/01-eth2.network", "[Match]\nName=eth2\n");
  V dirs = {base + "/run", base + "/etc", base + "/lib"};
  EXPECT_EQ(networkdFileIn(dirs, "eth0"), "20-b.network");
  EXPECT_EQ(networkdFileIn(dirs, "eth1"), "10-a.network");
  EXPECT_EQ(networkdFileIn(dirs, "eth2"), "01-eth2.network");
  EXPECT_EQ(networkdFileIn(dirs, "eth3"), "");
  fs::remove_all(base);
}

TEST(NetParse, PersistenceFiles) {
  EXPECT_EQ(dropInText({"203.0.113.20/32", "2001:db8:1::5/128"}),
            "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\nAddress=203.0.113.20/32\n"
            "Address=2001:db8:1::5/128\n");
  EXPECT_EQ(fallbackUnitText({{"203.0.113.20/32", "eth0"}, {"198.51.100.9/32", "ens4"}}),
            fixture("extra-ips.service"));
  ExtraIPs m{{"eth1", {"203.0.113.20/32"}}, {"eth0", {"198.51.100.9/32", "2001:db8:1::5/128"}}};
  EXPECT_EQ(extraIPsJSON(m),
            "{\n \"eth0\": [\n  \"198.51.100.9/32\",\n  \"2001:db8:1::5/128\"\n ],\n \"eth1\": [\n  "
            "\"203.0.113.20/32\"\n ]\n}");
}

TEST(NetCheck, InterfaceNames) {
  for (const char* ok : {"eth0", "ens3", "enp0s31f6", "bond0.100", "wg_0", "a-b", "abcdefghijklmno"}) {
    EXPECT_TRUE(checkIfaceName(ok)) << ok;
  }
  for (const char* bad : {"", "lo", "abcdefghijklmnop", "eth0/x", "../eth0", "eth 0", "eth0\n", "äth0"}) {
    auto st = checkIfaceName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "ungültige Schnittstelle");
  }
}

}  // namespace
}  // namespace panel::system

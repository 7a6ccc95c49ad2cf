#include "system/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/timeutil.h"
#include "system/testutil_fixture.h"
#include "system/testutil_tz.h"

namespace panel::system {
namespace {

using V = std::vector<std::string>;

TEST(SysInfoParse, CapturedFiles) {
  EXPECT_EQ(cpuModel(fixture("cpuinfo.txt")).substr(0, 3), "AMD");
  EXPECT_EQ(cpuModel("processor\t: 0\nflags\t: fpu\n"), "");
  EXPECT_EQ(cpuModel("model name:\n"), "");
  EXPECT_EQ(resolvConfServers(fixture("resolv_plain.conf")), V{"10.255.255.53"});
  EXPECT_EQ(resolvConfServers(fixture("resolv_stub.conf")), V{"127.0.0.53"});
  EXPECT_EQ(resolvConfServers("nameserver 1.1.1.1 # primary\nnameserver\n#nameserver 9.9.9.9\nnameserver 8.8.8.8\n"),
            V{"8.8.8.8"});
  // the global and per-link servers, each once; a zoned link-local one is no address
  EXPECT_EQ(resolvectlServers(fixture("resolvectl_dns.txt")), (V{"185.12.64.2", "185.12.64.1", "2a01:4ff:ff00::add:1"}));
  EXPECT_EQ(resolvectlServers("Global:\n"), V{});
  auto t = parseTimedatectl(fixture("timedatectl_show.txt"));
  EXPECT_EQ(t.Timezone, "Europe/Berlin");
  EXPECT_EQ(t.NTP, false);
  EXPECT_EQ(t.Synced, false);
  t = parseTimedatectl("Timezone=UTC\nNTP=yes\nNTPSynchronized=yes\n");
  EXPECT_EQ(t.NTP, true);
  EXPECT_EQ(t.Synced, true);
  EXPECT_EQ(parseKVQuoted("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n")["PRETTY_NAME"],
            "Debian GNU/Linux 12 (bookworm)");
}

TEST(SysInfoParse, TimeJSONLeavesOutWhatTimedatectlDidNotSay) {
  TimeInfo t;
  t.Now = "2026-12-16T15:00:00+01:00";
  t.Timezone = "Europe/Berlin";
  EXPECT_EQ(json::Marshal(t), R"({"now":"2026-12-16T15:00:00+01:00","timezone":"Europe/Berlin"})");
  t.NTP = false;
  t.Synced = false;
  EXPECT_EQ(json::Marshal(t),
            R"({"now":"2026-12-16T15:00:00+01:00","timezone":"Europe/Berlin","ntp":false,"synced":false})");
}

TEST(SysInfoParse, ZoneFromLocaltimeLink) {
  EXPECT_EQ(zoneFromLink("../usr/share/zoneinfo/Europe/Berlin"), "Europe/Berlin");  // as timedatectl writes it
  EXPECT_EQ(zoneFromLink("/usr/share/zoneinfo/Etc/UTC"), "Etc/UTC");
  EXPECT_EQ(zoneFromLink(""), "");
}

TEST(SysInfoParse, PowerState) {
  ZoneGuard berlin("Europe/Berlin");
  auto p = parsePowerState(fixture("shutdown_scheduled.txt"));
  EXPECT_EQ(json::Marshal(p), R"({"scheduled":true,"mode":"poweroff","at":"2026-12-16T15:39:02.703762+01:00"})");
  EXPECT_EQ(json::Marshal(parsePowerState("")), R"({"scheduled":false})");
  EXPECT_EQ(json::Marshal(parsePowerState("USEC=\nMODE=reboot\n")), R"({"scheduled":false})");
  EXPECT_EQ(json::Marshal(parsePowerState("USEC=x\n")), R"({"scheduled":true,"mode":"","at":"1970-01-01T01:00:00+01:00"})");
}

TEST(SysInfoParse, Versions) {
  struct {
    const char* out;
    const char* want;
  } cases[] = {
      {"nginx version: nginx/1.22.1", "1.22.1"},
      {"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024", "9.2p1"},
      {"PHP 8.2.28 (cli) (built: Mar 13 2025)", "8.2.28"},
      {"v20.11.1", "20.11.1"},
      {"Docker version 24.0.5, build ced0996", "24.0.5"},
      {"mariadb  Ver 15.1 Distrib 10.11.6-MariaDB", "15.1"},
      {"Fail2Ban v1.0.2", "1.0.2"},
      {"3.7.5", "3.7.5"},
      {"keine Version", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findVersion(c.out), c.want) << c.out;
}

TEST(SysInfoCheck, TimeZoneNames) {
  for (const char* ok : {"Europe/Berlin", "Etc/GMT+1", "Etc/GMT-14", "UTC", "America/Argentina/Buenos_Aires", "GMT"}) {
    EXPECT_TRUE(checkTimezone(ok)) << ok;
  }
  for (const char* bad : {"../etc/passwd", "Europe/../../etc/shadow", "Europe/Ber lin", "A/b/c/d", "Europe/",
                          "/Europe/Berlin", "Europe/Berlin\n", "1Europe/Berlin", ""}) {
    auto st = checkTimezone(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "ungültige Zeitzone");
  }
}

TEST(SysInfoCheck, NameServers) {
  struct {
    V in;
    std::string want;
  } cases[] = {
      {{}, "1 bis 4 DNS-Server angeben"},
      {{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"}, "1 bis 4 DNS-Server angeben"},
      {{"1.1.1.1", "dns.example"}, "\"dns.example\" ist keine IP-Adresse"},
      {{"1.1.1.1/32"}, "\"1.1.1.1/32\" ist keine IP-Adresse"},
      {{"01.1.1.1"}, "\"01.1.1.1\" ist keine IP-Adresse"},
      {{"1.1.1.1\nsearch evil"}, "\"1.1.1.1\\nsearch evil\" ist keine IP-Adresse"},
      {{"1.1.1.1", "2606:4700:4700::1111"}, ""},
  };
  for (const auto& c : cases) {
    auto st = checkDNS(c.in);
    EXPECT_EQ(st ? "" : st.error().text, c.want);
  }
  EXPECT_EQ(resolvedDropIn({"1.1.1.1", "2606:4700:4700::1111"}),
            "# verwaltet vom Panel\n[Resolve]\nDNS=1.1.1.1 2606:4700:4700::1111\n");
  EXPECT_EQ(resolvConf({"1.1.1.1", "9.9.9.9"}), "# verwaltet vom Panel\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n");
}

TEST(SysInfoCheck, PowerCommands) {
  EXPECT_EQ(powerCommand("reboot"), (V{"shutdown", "-r", "+1", "Neustart über das Panel"}));
  EXPECT_EQ(powerCommand("poweroff"), (V{"shutdown", "-h", "+1", "Herunterfahren über das Panel"}));
  EXPECT_EQ(powerCommand("cancel"), (V{"shutdown", "-c"}));
  EXPECT_EQ(powerCommand("Reboot"), V{});
  EXPECT_EQ(powerCommand("halt"), V{});
}

TEST(SysInfoCheck, KillProtections) {
  const std::string user = fixture("proc_status_user.txt");
  const std::string kthread = fixture("proc_status_kthread.txt");
  const std::string own = "/opt/redazedivu/redazedivu";
  const std::string self = "dieser Prozess kann nicht beendet werden";
  struct {
    ProcFacts f;
    std::string want;
  } cases[] = {
      {{1, 500, 1, "/usr/lib/systemd/systemd", own, user}, self},
      {{0, 500, 1, std::nullopt, own, std::nullopt}, self},
      {{-7, 500, 1, std::nullopt, own, std::nullopt}, self},
      {{500, 500, 1, own, own, user}, self},
      {{400, 500, 400, "/usr/sbin/sshd", own, user}, self},
      {{600, 500, 1, own, own, user}, "das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten"},
      {{700, 500, 1, std::nullopt, own, std::nullopt}, "Prozess nicht gefunden"},
      {{3, 500, 1, std::nullopt, own, kthread}, "Kernel-Prozesse können nicht beendet werden"},
      {{800, 500, 1, "/usr/bin/java", own, user}, ""},
      // a process whose exe cannot be read (another namespace) is judged by its status
      {{801, 500, 1, std::nullopt, own, user}, ""},
  };
  for (const auto& c : cases) {
    auto st = killable(c.f);
    EXPECT_EQ(st ? "" : st.error().text, c.want) << c.f.Pid;
  }
}

}  // namespace
}  // namespace panel::system

/*
 * Tests the parsing and checking steps on captured files and inline text, then drives each action
 * outside and inside test mode against FakeMachine. FakeMachine serves scripted files, links and
 * program outputs and records the command lines, file writes and signals, so each test checks both
 * the reply and what the action ran or changed. ScopedTimeZone sets the local zone so that
 * formatted times and the boot time compare predictably. TestData loads captured command output
 * and files by name.
 */
#include "system/sysinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/timeutil.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::system {
namespace {

using testing::FakeMachine;
using testing::ScopedTimeZone;
using testing::TestData;
using texts = std::vector<std::string>;

// Each parser is fed both a real capture and small inline cases that find its edge cases.
TEST(SysInfoParse, CapturedFiles) {
  EXPECT_EQ(cpuModel(TestData("cpuinfo.txt")).substr(0, 3), "AMD");
  EXPECT_EQ(cpuModel("processor\t: 0\nflags\t: fpu\n"), "");
  // A "model name" key with an empty value still ends the scan, so the result is "" and later
  // lines are never read.
  EXPECT_EQ(cpuModel("model name:\n"), "");
  EXPECT_EQ(resolvConfServers(TestData("resolv_plain.conf")), texts{"10.255.255.53"});
  EXPECT_EQ(resolvConfServers(TestData("resolv_stub.conf")), texts{"127.0.0.53"});
  // Only the last line counts: the first has a third field (the comment), the bare keyword has
  // one, and the commented line's first field is "#nameserver".
  EXPECT_EQ(resolvConfServers("nameserver 1.1.1.1 # primary\nnameserver\n#nameserver 9.9.9.9\nnameserver 8.8.8.8\n"),
            texts{"8.8.8.8"});
  // the global and per-link servers, each once; a zoned link-local one is no address
  EXPECT_EQ(resolvectlServers(TestData("resolvectl_dns.txt")),
            (texts{"185.12.64.2", "185.12.64.1", "2a01:4ff:ff00::add:1"}));
  // A colon with nothing after it gives no fields, so the result is an empty list, not an error.
  EXPECT_EQ(resolvectlServers("Global:\n"), texts{});
  // The captured output says NTP is not "yes", so both flags come back false but still present.
  auto t = parseTimedatectl(TestData("timedatectl_show.txt"));
  EXPECT_EQ(t.Timezone, "Europe/Berlin");
  EXPECT_EQ(t.NTP, false);
  EXPECT_EQ(t.Synced, false);
  // Only the exact value "yes" turns a flag on.
  t = parseTimedatectl("Timezone=UTC\nNTP=yes\nNTPSynchronized=yes\n");
  EXPECT_EQ(t.NTP, true);
  EXPECT_EQ(t.Synced, true);
  // Both enclosing quotes of an os-release value are stripped, and the inner text keeps its spaces
  // and parentheses.
  EXPECT_EQ(parseKVQuoted("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n")["PRETTY_NAME"],
            "Debian GNU/Linux 12 (bookworm)");
}

// kOmitEmpty drops an optional only while it is unset; a false that was set is still written,
// which is how an unanswered timedatectl differs from NTP being off.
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

// Covers both link forms and the empty target, which comes back unchanged as "".
TEST(SysInfoParse, ZoneFromLocaltimeLink) {
  EXPECT_EQ(zoneFromLink("../usr/share/zoneinfo/Europe/Berlin"), "Europe/Berlin");  // as timedatectl writes it
  EXPECT_EQ(zoneFromLink("/usr/share/zoneinfo/Etc/UTC"), "Etc/UTC");
  EXPECT_EQ(zoneFromLink(""), "");
}

// Berlin is fixed so the formatted "at" field matches the captured microsecond timestamp in that
// zone's offset.
TEST(SysInfoParse, PowerState) {
  ScopedTimeZone berlin("Europe/Berlin");
  auto p = parsePowerState(TestData("shutdown_scheduled.txt"));
  EXPECT_EQ(json::Marshal(p), R"({"scheduled":true,"mode":"poweroff","at":"2026-12-16T15:39:02.703762+01:00"})");
  // Empty text and an empty USEC both mean nothing is scheduled, and mode and at are left out.
  EXPECT_EQ(json::Marshal(parsePowerState("")), R"({"scheduled":false})");
  EXPECT_EQ(json::Marshal(parsePowerState("USEC=\nMODE=reboot\n")), R"({"scheduled":false})");
  // A USEC that does not parse still counts as scheduled. The value falls back to 0, so "at" is
  // the Unix epoch shown at the Berlin offset. Mode is present but empty, because looking up MODE
  // creates an empty entry.
  EXPECT_EQ(json::Marshal(parsePowerState("USEC=x\n")), R"({"scheduled":true,"mode":"","at":"1970-01-01T01:00:00+01:00"})");
}

// The leftmost version-like run wins, so the second number in the line is ignored, and a letter
// suffix such as "p1" is kept.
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

// Names of one to three segments and the bare zone names are accepted.
TEST(SysInfoCheck, TimeZoneNames) {
  for (const char* ok : {"Europe/Berlin", "Etc/GMT+1", "Etc/GMT-14", "UTC", "America/Argentina/Buenos_Aires", "GMT"}) {
    EXPECT_TRUE(checkTimezone(ok)) << ok;
  }
  // Dots, a space, a leading slash or digit, a trailing slash or newline, four segments and the
  // empty name all fail with the same message.
  for (const char* bad : {"../etc/passwd", "Europe/../../etc/shadow", "Europe/Ber lin", "A/b/c/d", "Europe/",
                          "/Europe/Berlin", "Europe/Berlin\n", "1Europe/Berlin", ""}) {
    auto st = checkTimezone(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text, "ungültige Zeitzone");
  }
}

// Each case gives the expected error text, or "" when the list is accepted.
TEST(SysInfoCheck, NameServers) {
  struct {
    texts in;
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
    // A passing Status converts to true, so "" stands for success when comparing against the
    // expected text.
    EXPECT_EQ(st ? "" : st.error().text, c.want);
  }
  // The drop-in puts all servers on one line, while resolv.conf gets one nameserver line per
  // server.
  EXPECT_EQ(resolvedDropIn({"1.1.1.1", "2606:4700:4700::1111"}),
            "# verwaltet vom Panel\n[Resolve]\nDNS=1.1.1.1 2606:4700:4700::1111\n");
  EXPECT_EQ(resolvConf({"1.1.1.1", "9.9.9.9"}), "# verwaltet vom Panel\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n");
}

TEST(SysInfoCheck, PowerCommands) {
  EXPECT_EQ(powerCommand("reboot"), (texts{"shutdown", "-r", "+1", "Neustart über das Panel"}));
  EXPECT_EQ(powerCommand("poweroff"), (texts{"shutdown", "-h", "+1", "Herunterfahren über das Panel"}));
  EXPECT_EQ(powerCommand("cancel"), (texts{"shutdown", "-c"}));
  // Ops are matched case-sensitively, so a capitalised or unknown op gives an empty command.
  EXPECT_EQ(powerCommand("Reboot"), texts{});
  EXPECT_EQ(powerCommand("halt"), texts{});
}

// ProcFacts fields are given in order: pid, agent pid, agent parent, exe, agent exe, status. Each
// case then expects the first check in killable that applies.
TEST(SysInfoCheck, KillProtections) {
  const std::string user = TestData("proc_status_user.txt");
  const std::string kthread = TestData("proc_status_kthread.txt");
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
  // The pid is printed with a failure to tell which case broke.
  for (const auto& c : cases) {
    auto st = killable(c.f);
    EXPECT_EQ(st ? "" : st.error().text, c.want) << c.f.Pid;
  }
}

// The actions outside test mode on the in-memory machine.
class SysInfoActions : public ::testing::Test {
 protected:
  // A fresh in-memory machine for each test; nothing touches the real system.
  FakeMachine m;
};

// Every source systemInfo reads is scripted here, so each field of the reply can be compared with
// a known value.
TEST_F(SysInfoActions, InfoFromAScriptedMachine) {
  ScopedTimeZone berlin("Europe/Berlin");
  m.SetFile("/proc/sys/kernel/hostname", "web1\n");
  m.SetFile("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  m.SetFile("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  m.SetFile("/proc/cpuinfo", TestData("cpuinfo.txt"));
  m.SetFile("/proc/uptime", "3600.52 7000.10\n");
  m.SetFile("/run/systemd/resolve/stub-resolv.conf", TestData("resolv_stub.conf"));
  // Pointing resolv.conf at the resolved stub makes the servers come from resolvectl rather than
  // from the stub file's local address, as checked below.
  m.SetLink("/etc/resolv.conf", "../run/systemd/resolve/stub-resolv.conf");
  m.SetFile("/run/systemd/shutdown/scheduled", TestData("shutdown_scheduled.txt"));
  m.Program("hostname", {.out = "web1.example.org\n"});
  m.Program("systemd-detect-virt", {.out = "kvm\n"});
  m.Program("/usr/sbin/ip", {.out = TestData("ip_addr.json")});
  m.Program("resolvectl", {.out = TestData("resolvectl_dns.txt")});
  m.Program("timedatectl", {.out = TestData("timedatectl_show.txt")});
  auto s = systemInfo(m);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->Hostname, "web1");
  EXPECT_EQ(s->FQDN, "web1.example.org");
  EXPECT_EQ(s->OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(s->Kernel, "6.1.0-18-amd64");
  EXPECT_EQ(s->CPU, cpuModel(TestData("cpuinfo.txt")));
  EXPECT_EQ(s->Virt, "kvm");
  auto boot = Time::Parse(s->Boot);
  ASSERT_TRUE(boot) << s->Boot;
  // The boot time is now minus the 3600.52 s of uptime; a one-minute tolerance absorbs the test's
  // own run time.
  EXPECT_NEAR(static_cast<double>(Time::Now().UnixSec() - boot->UnixSec()), 3600, 60);
  // Scope labels are the German ones shown to the user.
  ASSERT_EQ(s->IPs.size(), 5u);  // loopback left out, the link-local address kept
  EXPECT_EQ(s->IPs[0], (IPInfo{"ext0", "203.0.113.10/24", false, "öffentlich"}));
  EXPECT_EQ(s->IPs[4].Scope, "link-lokal");
  EXPECT_EQ(s->DNSManaged, "systemd-resolved");
  EXPECT_EQ(s->DNS, (texts{"185.12.64.2", "185.12.64.1", "2a01:4ff:ff00::add:1"}));
  EXPECT_EQ(s->Time.Timezone, "Europe/Berlin");
  EXPECT_EQ(s->Time.NTP, false);
  EXPECT_TRUE(s->Power.Scheduled);
  // Files are read without commands, so only these five programs run, in this order, and nothing
  // is written.
  EXPECT_EQ(m.CommandLines(),
            (texts{"hostname -f", "systemd-detect-virt", "ip -j addr", "resolvectl dns", "timedatectl show"}));
  EXPECT_EQ(m.Writes(), texts{});
}

// Nothing is scripted except a failing hostname, a plain resolv.conf and the localtime link, to
// see what each field falls back to.
TEST_F(SysInfoActions, InfoOfABareMachine) {
  m.Program("hostname", {.out = "hostname: Name or service not known\n", .status = 1});
  m.SetFile("/etc/resolv.conf", TestData("resolv_plain.conf"));
  m.SetLink("/etc/localtime", "../usr/share/zoneinfo/Europe/Vienna");
  auto s = systemInfo(m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Hostname, "");
  // hostname -f exits with status 1, so its complaint on stdout must not become the FQDN.
  EXPECT_EQ(s->FQDN, "") << "a complaint is no name";
  // Without systemd-detect-virt the machine is reported as physical.
  EXPECT_EQ(s->Virt, "keine (physischer Server)");
  EXPECT_EQ(s->Boot, "");
  EXPECT_TRUE(s->IPs.empty());
  EXPECT_EQ(s->DNSManaged, "resolv.conf");
  EXPECT_EQ(s->DNS, texts{"10.255.255.53"});
  // Without timedatectl, the zone comes from the /etc/localtime link through zoneFromLink, and NTP
  // stays unset.
  EXPECT_EQ(s->Time.Timezone, "Europe/Vienna");
  EXPECT_FALSE(s->Time.NTP.has_value());
  EXPECT_FALSE(s->Power.Scheduled);
}

// Only the scripted programs exist; the rest of the probes fail and are left out of the list.
TEST_F(SysInfoActions, ComponentsProbeWhatIsInstalled) {
  m.Program("nginx", {.out = "nginx version: nginx/1.22.1\n"});
  m.Program("/usr/bin/php8.2", {.out = "PHP 8.2.28 (cli) (built: Mar 13 2025)\n"});
  // A failing probe with no version in its output adds no entry.
  m.Program("/usr/bin/php8.3", {.out = "kaputt\n", .status = 1});
  m.Program("/usr/bin/php", {.out = "PHP 8.2.28\n"});
  // A non-zero exit still counts when the output holds a version.
  m.Program("ssh", {.out = "OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024\n", .status = 255});
  // An empty output with status 1 adds no entry.
  m.Program("git", {.out = "", .status = 1});
  auto r = components(m, false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (std::vector<Component>{
                     {"nginx", "1.22.1", "Webserver"}, {"PHP 8.2", "8.2.28", "PHP"}, {"OpenSSH", "9.2p1", "System"}}));
  auto lines = m.CommandLines();
  // Only the first four probes and the last one are pinned, so the probes in between can change
  // without breaking this test.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ((texts{lines.begin(), lines.begin() + 4}),
            (texts{"nginx -v", "/usr/bin/php8.2 -v", "/usr/bin/php8.3 -v", "mariadb --version"}));
  EXPECT_EQ(lines.back(), "docker --version");

  // A machine with nothing installed gives null rather than an empty array.
  FakeMachine bare;
  auto none = components(bare, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(json::Marshal(*none), "null");
}

// The checks run before any command, so every rejected case expects an empty command list.
TEST_F(SysInfoActions, SetTime) {
  m.Program("timedatectl", {.out = "Timezone=Europe/Berlin\nNTP=yes\n"});
  m.SetFile("/usr/share/zoneinfo/Europe/Berlin", "TZif");
  // A zone whose file is a link to an existing file counts as known.
  m.SetLink("/usr/share/zoneinfo/Etc/Berlin", "../Europe/Berlin");
  // A link whose target is missing makes the zone unknown, like a zone with no file at all.
  m.SetLink("/usr/share/zoneinfo/Etc/Gone", "../Europe/Gone");
  struct {
    std::string params, err;
    texts ran;
  } cases[] = {
      {R"({"timezone":"Europe/Berlin","ntp":true})",
       "",
       {"timedatectl set-timezone Europe/Berlin", "timedatectl set-ntp true", "timedatectl show"}},
      {R"({"ntp":false})", "", {"timedatectl set-ntp false", "timedatectl show"}},
      {R"({"timezone":"Etc/Berlin"})", "", {"timedatectl set-timezone Etc/Berlin", "timedatectl show"}},
      {R"({"timezone":"Etc/Gone"})", "Zeitzone unbekannt", {}},
      {R"({"timezone":"Mars/Base","ntp":true})", "Zeitzone unbekannt", {}},
      {R"({"timezone":"../etc/passwd"})", "ungültige Zeitzone", {}},
      {R"({"ntp":"ja"})", "ungültige Parameter", {}},
  };
  for (const auto& c : cases) {
    // Clears the recorded calls so each case's command list stands alone.
    m.ClearCalls();
    auto r = setTime(m, false, c.params);
    EXPECT_EQ(r ? "" : r.error().text, c.err) << c.params;
    EXPECT_EQ(m.CommandLines(), c.ran) << c.params;
  }
  // From here timedatectl fails for every call, including the setting command.
  m.Program("timedatectl", {.out = "Failed to set time zone: Access denied\n", .status = 1});
  auto r = setTime(m, false, R"({"timezone":"Europe/Berlin"})");
  ASSERT_FALSE(r);
  // The error is the program name followed by its trimmed output.
  EXPECT_EQ(r.error().text, "timedatectl: Failed to set time zone: Access denied");
}

// With a plain resolv.conf the file itself is rewritten and no program runs.
TEST_F(SysInfoActions, SetDNSWritesWhereTheResolverReads) {
  m.SetFile("/etc/resolv.conf", TestData("resolv_plain.conf"));
  auto r = setDNS(m, false, R"({"servers":["1.1.1.1","9.9.9.9"]})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(*r), R"({"dns":["1.1.1.1","9.9.9.9"],"dns_managed":"resolv.conf"})");
  EXPECT_EQ(m.Writes(), texts{"/etc/resolv.conf"});
  EXPECT_EQ(m.Calls().size(), 0u);

  // With resolv.conf linked to the stub, a drop-in with mode 0644 is written instead and
  // systemd-resolved is restarted.
  FakeMachine resolved;
  resolved.SetFile("/run/systemd/resolve/stub-resolv.conf", TestData("resolv_stub.conf"));
  resolved.SetLink("/etc/resolv.conf", "../run/systemd/resolve/stub-resolv.conf");
  resolved.Program("resolvectl", {.out = "Global: 1.1.1.1\n"});
  resolved.Program("systemctl");
  r = setDNS(resolved, false, R"({"servers":["1.1.1.1"]})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::Marshal(*r), R"({"dns":["1.1.1.1"],"dns_managed":"systemd-resolved"})");
  const std::string dropIn = "/etc/systemd/resolved.conf.d/panel-dns.conf";
  EXPECT_EQ(resolved.Writes(), texts{dropIn});
  EXPECT_EQ(resolved.File(dropIn), resolvedDropIn({"1.1.1.1"}));
  EXPECT_EQ(resolved.Mode(dropIn), 0644u);
  // resolvectl dns runs both before and after the restart, and the reply is built from the second
  // run.
  EXPECT_EQ(resolved.CommandLines(), (texts{"resolvectl dns", "systemctl restart systemd-resolved", "resolvectl dns"}));

  // A bad server is rejected before anything is run or written.
  resolved.ClearCalls();
  EXPECT_EQ(setDNS(resolved, false, R"({"servers":["dns.example"]})").error().text, "\"dns.example\" ist keine IP-Adresse");
  EXPECT_EQ(resolved.Writes(), texts{});
  EXPECT_EQ(resolved.Calls().size(), 0u);
}

// The fake shutdown writes no schedule file, so the reply read afterwards shows nothing scheduled.
TEST_F(SysInfoActions, PowerRunsShutdownAndShowsTheSchedule) {
  m.Program("/usr/sbin/shutdown");
  auto r = setPower(m, false, R"({"op":"reboot"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->Scheduled);
  // The recorded args leave out the program name, so they match powerCommand's list without its
  // first element.
  EXPECT_EQ(m.Calls()[0].args, (texts{"-r", "+1", "Neustart über das Panel"}));
  ASSERT_TRUE(setPower(m, false, R"({"op":"cancel"})"));
  // An unknown op is refused and never reaches shutdown.
  EXPECT_EQ(setPower(m, false, R"({"op":"halt"})").error().text, "unbekannte Aktion");
  EXPECT_EQ(m.CommandLines(), (texts{"shutdown -r +1 Neustart über das Panel", "shutdown -c"}));
}

// task.kill on a made-up process table; the pids are far above any real
// one, so the test process's own pid never matches.
TEST_F(SysInfoActions, KillChecksTheProcessThenSignals) {
  // The agent's own executable comes from the /proc/self/exe link, and process 4000002 shares it.
  m.SetLink("/proc/self/exe", "/opt/redazedivu/redazedivu");
  m.SetLink("/proc/4000001/exe", "/usr/bin/java");
  m.SetFile("/proc/4000001/status", TestData("proc_status_user.txt"));
  m.SetLink("/proc/4000002/exe", "/opt/redazedivu/redazedivu");
  m.SetFile("/proc/4000002/status", TestData("proc_status_user.txt"));
  // Process 4000003 has a status file but no exe link, so only its status decides.
  m.SetFile("/proc/4000003/status", TestData("proc_status_kthread.txt"));
  struct {
    std::string params, err;
  } cases[] = {
      {R"({"pid":4000001,"signal":"KILL"})", ""},
      {R"({"pid":4000001})", ""},
      {R"({"pid":4000002})", "das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten"},
      {R"({"pid":4000003})", "Kernel-Prozesse können nicht beendet werden"},
      {R"({"pid":4000004})", "Prozess nicht gefunden"},
      {R"({"pid":1})", "dieser Prozess kann nicht beendet werden"},
      {R"({"pid":"x"})", "ungültige Parameter"},
  };
  // The same machine serves every case; only the kills that pass the checks reach the recorded
  // signals.
  for (const auto& c : cases) {
    auto r = killTask(m, false, c.params);
    EXPECT_EQ(r ? "" : r.error().text, c.err) << c.params;
  }
  // Only the two allowed kills were sent; a request without a signal gets SIGTERM.
  EXPECT_EQ(m.Signals(), (std::vector<std::pair<int, int>>{{4000001, SIGKILL}, {4000001, SIGTERM}}));
}

// In test mode every setting action must succeed or fail as it would for real, without running a
// changing program, writing a file or sending a signal.
TEST_F(SysInfoActions, TestModeChangesNothing) {
  m.SetFile("/etc/resolv.conf", TestData("resolv_plain.conf"));
  m.SetLink("/proc/4000001/exe", "/usr/bin/java");
  m.SetFile("/proc/4000001/status", TestData("proc_status_user.txt"));
  m.Program("timedatectl", {.out = "Timezone=UTC\n", .status = 1});
  // Mars/Base would fail outside test mode; in test mode the zone's file is not looked for, and
  // only the name's form is checked.
  EXPECT_TRUE(setTime(m, true, R"({"timezone":"Mars/Base","ntp":true})")) << "the zone's file is not looked for";
  EXPECT_TRUE(setDNS(m, true, R"({"servers":["1.1.1.1"]})"));
  EXPECT_TRUE(setPower(m, true, R"({"op":"reboot"})"));
  EXPECT_TRUE(killTask(m, true, R"({"pid":4000001,"signal":"KILL"})"));
  auto comps = components(m, true);
  ASSERT_TRUE(comps && comps->has_value());
  // In test mode components gives eight entries without running any probe, as the command list
  // below shows.
  EXPECT_EQ((*comps)->size(), 8u);
  // Only the read-back after setTime ran; its non-zero exit did not turn the test-mode call into
  // an error.
  EXPECT_EQ(m.CommandLines(), (texts{"timedatectl show"})) << "only reading programs ran";
  EXPECT_EQ(m.Writes(), texts{});
  EXPECT_TRUE(m.Signals().empty());
  // Parameter checks still apply in test mode.
  EXPECT_EQ(setDNS(m, true, R"({"servers":[]})").error().text, "1 bis 4 DNS-Server angeben");
}

}  // namespace
}  // namespace panel::system

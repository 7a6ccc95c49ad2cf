// The machine actions in test mode end to end: the agent's socket server and
// the web panel's client, with every reading action's sample data and every
// refusal text as the browser receives them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "agent/client.h"
#include "agent/jobs.h"
#include "agent/machine.h"
#include "support/agent_socket.h"
#include "system/apt.h"
#include "system/net.h"
#include "system/register.h"
#include "system/services.h"
#include "system/sysinfo.h"

namespace panel::system {
namespace {

namespace fs = std::filesystem;
using texts = std::vector<std::string>;

// One agent serves the whole suite, with PANEL_ETC named for it. Every test talks to it through
// the same socket, so stored data such as the extra addresses carries over between tests.
class MachineSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sock = std::make_unique<testing::SocketAgent>(texts{"PANEL_ETC"}, testing::SocketAgent::Env{}, [] { Register(); });
  }
  static void TearDownTestSuite() { sock.reset(); }

  // Returns the error text of a call. When the call unexpectedly succeeds, it returns "kein
  // Fehler: " plus the raw reply, so a mismatch in EXPECT_EQ shows what actually came back.
  template <class P>
  static std::string fails(const char* action, const P& params) {
    json::Raw out;
    auto st = agent::Call(action, params, out);
    return st ? "kein Fehler: " + out.text : st.error().text;
  }

  static inline std::unique_ptr<testing::SocketAgent> sock;
};

// Test mode gives three sample services. A restart of ssh answers null, while stopping ssh, an
// unlisted service and an unknown action are each refused with their own text.
TEST_F(MachineSocket, Services) {
  std::vector<ServiceInfo> rows;
  ASSERT_TRUE(agent::Call("services.list", agent::NoParams{}, rows));
  EXPECT_EQ(rows, (std::vector<ServiceInfo>{{"ssh", "active", "enabled"},
                                            {"cron", "active", "enabled"},
                                            {"fail2ban", "active", "enabled"}}));
  json::Raw out;
  ASSERT_TRUE(agent::Call("service.action", ServiceParams{"ssh", "restart"}, out));
  EXPECT_EQ(out.text, "null");
  EXPECT_EQ(fails("service.action", ServiceParams{"ssh", "stop"}),
            "SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt");
  EXPECT_EQ(fails("service.action", ServiceParams{"nginx", "start"}), "Dienst ist nicht freigegeben");
  EXPECT_EQ(fails("service.action", ServiceParams{"cron", "enable"}), "unbekannte Aktion");
  EXPECT_EQ(fails("service.detail", ServiceParams{"nginx", ""}), "unbekannter Dienst");

  ServiceDetail d;
  ASSERT_TRUE(agent::Call("service.detail", ServiceParams{"cron", ""}, d));
  EXPECT_EQ(d.Description, "Testdienst cron");
  EXPECT_EQ(d.Sub, "running");
  EXPECT_EQ(d.PID, "1234");
  // 50331648 bytes is 48 × 1024 × 1024, that is 48 MiB.
  EXPECT_EQ(d.Memory, 50331648);
  EXPECT_EQ(d.Unit, "/lib/systemd/system/cron.service");
  EXPECT_TRUE(d.Problems.ends_with(" cron[1234]: [warn] Beispielwarnung aus dem Testmodus")) << d.Problems;
  // The sample problems text is the fixed message after a prefix of exactly 19 characters, so the
  // prefix may vary but not its length.
  EXPECT_EQ(d.Problems.size(), 19 + std::string(" cron[1234]: [warn] Beispielwarnung aus dem Testmodus").size());
  auto since = Time::Parse(d.Since);
  ASSERT_TRUE(since) << d.Since;
  // Since lies 26 hours in the past, with a minute of tolerance for the time the call takes.
  EXPECT_NEAR(static_cast<double>(Time::Now().UnixSec() - since->UnixSec()), 26 * 3600, 60);
  EXPECT_EQ(d.ConfigTitle, "Konfiguration (Testmodus)");
  EXPECT_EQ(d.Config, "# im Testmodus wird keine echte Konfiguration gelesen\n");
  EXPECT_TRUE(d.ConfigFiles.empty());
  EXPECT_EQ(d.Test, "Konfiguration ist gültig.");
  EXPECT_TRUE(d.TestOK);
  json::Raw raw;
  ASSERT_TRUE(agent::Call("service.detail", ServiceParams{"cron", ""}, raw));
  // An empty ConfigFiles is sent as JSON null rather than [], which only the raw reply shows.
  EXPECT_NE(raw.text.find(R"("config_files":null)"), std::string::npos) << raw.text;
}

TEST_F(MachineSocket, SystemInformationAndSettings) {
  SystemInfo info;
  ASSERT_TRUE(agent::Call("system.info", agent::NoParams{}, info));
  EXPECT_FALSE(info.Hostname.empty());
  EXPECT_EQ(info.Arch, "amd64");
  EXPECT_GT(info.Cores, 0);
  EXPECT_FALSE(info.Kernel.empty());
  EXPECT_FALSE(info.Time.Now.empty());
  // The test accepts either of the two values.
  EXPECT_TRUE(info.DNSManaged == "resolv.conf" || info.DNSManaged == "systemd-resolved") << info.DNSManaged;

  std::vector<Component> comps;
  ASSERT_TRUE(agent::Call("system.components", agent::NoParams{}, comps));
  // Eight components; the first, fifth and last are checked in full.
  ASSERT_EQ(comps.size(), 8u);
  EXPECT_EQ(comps[0], (Component{"nginx", "1.26.3", "Webserver"}));
  EXPECT_EQ(comps[4], (Component{"OpenSSH", "9.6p1", "System"}));
  EXPECT_EQ(comps[7], (Component{"Postfix", "3.8.6", "E-Mail"}));

  TimeInfo t;
  // test mode: the zone's file is not looked for and nothing changes
  ASSERT_TRUE(agent::Call("system.time", TimeParams{"Mars/Base", true}, t));
  EXPECT_FALSE(t.Now.empty());
  EXPECT_EQ(fails("system.time", TimeParams{"Europe/../../etc/passwd", std::nullopt}), "ungültige Zeitzone");
  EXPECT_EQ(fails("system.time", TimeParams{"Europe/Ber lin", std::nullopt}), "ungültige Zeitzone");

  texts zones;
  ASSERT_TRUE(agent::Call("system.timezones", agent::NoParams{}, zones));
  EXPECT_FALSE(zones.empty());

  // The DNS checks refuse zero servers and refuse a host name among the addresses; a single IP is
  // accepted, and the reply carries dns_managed.
  EXPECT_EQ(fails("system.dns", DNSParams{}), "1 bis 4 DNS-Server angeben");
  EXPECT_EQ(fails("system.dns", DNSParams{{"1.1.1.1", "dns.example"}}), "\"dns.example\" ist keine IP-Adresse");
  json::Raw dns;
  ASSERT_TRUE(agent::Call("system.dns", DNSParams{{"1.1.1.1"}}, dns));
  EXPECT_NE(dns.text.find(R"("dns_managed":)"), std::string::npos) << dns.text;

  PowerState p;
  // Reboot and cancel are both accepted in turn; halt is not among the actions.
  ASSERT_TRUE(agent::Call("system.power", PowerParams{"reboot"}, p));
  ASSERT_TRUE(agent::Call("system.power", PowerParams{"cancel"}, p));
  EXPECT_EQ(fails("system.power", PowerParams{"halt"}), "unbekannte Aktion");
}

TEST_F(MachineSocket, KillSendsNothingInTestMode) {
  // Pid 1 and this test's own pid are refused; a pid above any real one is reported as not found.
  EXPECT_EQ(fails("task.kill", KillParams{1, "KILL"}), "dieser Prozess kann nicht beendet werden");
  EXPECT_EQ(fails("task.kill", KillParams{::getpid(), ""}), "dieser Prozess kann nicht beendet werden");
  EXPECT_EQ(fails("task.kill", KillParams{0x7ffffff0, ""}), "Prozess nicht gefunden");
  // Children are ended by their guards, whatever the checks below find.
  struct Child {
    pid_t pid;
    ~Child() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  Child same{::fork()};  // runs this executable, as the panel's processes do
  // The child waits in pause until the guard kills it. _exit skips the test framework's exit work
  // in the copy.
  if (same.pid == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child shares this test's executable and is refused as the panel, so the kill check tells
  // processes apart by their executable.
  EXPECT_EQ(fails("task.kill", KillParams{same.pid, ""}),
            "das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten");
  Child other{::fork()};
  // This child execs sleep, so its executable no longer matches the test's.
  if (other.pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // the exe link changes with the exec
  auto exe = [&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(other.pid) + "/exe", ec).filename().string();
  };
  // Polls at most 200 times, every 5 ms, for about a second, until /proc shows the exec done.
  // Before that, the child still has the test's executable and would be refused as the panel. A
  // missing link reads as an empty name.
  for (int i = 0; i < 200 && exe() != "sleep"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  json::Raw out;
  EXPECT_TRUE(agent::Call("task.kill", KillParams{other.pid, "KILL"}, out));
  EXPECT_EQ(out.text, R"({"ok":true})");
  // WNOHANG returning 0 means the child is still running, so the ok reply came without any signal
  // being sent.
  EXPECT_EQ(::waitpid(other.pid, nullptr, WNOHANG), 0);  // still alive: nothing was sent
}

TEST_F(MachineSocket, ExtraAddresses) {
  NetListReply l;
  // The test-mode list has one interface, eth0, with a main IPv4 and a main IPv6 address, and
  // Networkd is false.
  ASSERT_TRUE(agent::Call("net.list", agent::NoParams{}, l));
  EXPECT_FALSE(l.Networkd);
  ASSERT_EQ(l.Ifaces.size(), 1u);
  EXPECT_EQ(l.Ifaces[0].Name, "eth0");
  ASSERT_EQ(l.Ifaces[0].Addrs.size(), 2u);
  const std::string mainV4 = l.Ifaces[0].Addrs[0].CIDR;
  EXPECT_TRUE(l.Ifaces[0].Addrs[0].Main && l.Ifaces[0].Addrs[1].Main && l.Ifaces[0].Addrs[1].V6);

  ExtraReply r;
  ASSERT_TRUE(agent::Call("net.extra", ExtraParams{"eth0", {"203.0.113.20", "2001:db8:1::5", "203.0.113.20/32"}}, r));
  EXPECT_EQ(r.Addrs, (texts{"203.0.113.20/32", "2001:db8:1::5/128"}));
  ASSERT_TRUE(agent::Call("net.list", agent::NoParams{}, l));
  ASSERT_EQ(l.Ifaces[0].Addrs.size(), 4u);
  // The new IPv6 address is shown as managed and not main, after the two sample addresses.
  EXPECT_EQ(l.Ifaces[0].Addrs[3], (NetIP{"2001:db8:1::5/128", true, "öffentlich", true, false}));
  // giving a managed address again is fine; the provider's is not
  ASSERT_TRUE(agent::Call("net.extra", ExtraParams{"eth0", {"203.0.113.20"}}, r));
  EXPECT_EQ(fails("net.extra", ExtraParams{"eth0", {mainV4.substr(0, mainV4.find('/'))}}),
            mainV4.substr(0, mainV4.find('/')) + " ist schon auf dem Server eingerichtet");
  EXPECT_EQ(fails("net.extra", ExtraParams{"lo", {}}), "ungültige Schnittstelle");
  EXPECT_EQ(fails("net.extra", ExtraParams{"eth0/../x", {}}), "ungültige Schnittstelle");
  // 65 copies exceed the limit of 64 before any address is parsed.
  EXPECT_EQ(fails("net.extra", ExtraParams{"eth0", texts(65, "203.0.113.1")}), "höchstens 64 zusätzliche Adressen");
  EXPECT_EQ(fails("net.extra", ExtraParams{"eth0", {"nope"}}), "\"nope\" ist keine IP-Adresse");
  json::Raw raw;
  // An empty list clears the interface: the reply's addrs is null, and the stored map is empty
  // afterwards.
  ASSERT_TRUE(agent::Call("net.extra", ExtraParams{"eth0", {}}, raw));
  EXPECT_EQ(raw.text, R"({"ok":true,"addrs":null})");
  EXPECT_EQ(loadExtraIPs(agent::Host()).size(), 0u);
}

TEST_F(MachineSocket, PackageJobs) {
  for (const char* action : {"apt.check", "apt.upgrade"}) {
    // Both jobs report the same two sample packages and a log that starts with the update command.
    agent::Job job = testing::SocketAgent::RunJob(action, agent::NoParams{});
    EXPECT_EQ(job.Status, "done") << job.Error;
    EXPECT_EQ(job.Title, std::string(action) == "apt.check" ? "Paketquellen prüfen" : "Systempakete aktualisieren");
    AptResult res;
    ASSERT_TRUE(json::Unmarshal(job.Result.text, res)) << job.Result.text;
    EXPECT_EQ(res.Packages, (std::vector<Package>{{"openssl", "3.0.15-1", "3.0.16-1", true},
                                                  {"nginx", "1.22.1-9", "1.22.1-9+deb12u1", false}}));
    EXPECT_FALSE(res.RebootRequired);
    EXPECT_FALSE(res.Checked.IsZero());
    EXPECT_TRUE(job.Log.starts_with("$ apt-get update\n")) << job.Log;
    EXPECT_EQ(job.Log.find("Pakete können"), std::string::npos) << job.Log;
  }
}

}  // namespace
}  // namespace panel::system

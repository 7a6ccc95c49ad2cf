// The system information and settings actions of the agent.
#include "system/sysinfo.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "agent/registry.h"
#include "agent/runner.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "system/host.h"
#include "system/net.h"

namespace panel::system {

namespace {

using namespace std::chrono_literals;

constexpr auto kShortLimit = 3s;
constexpr auto kQueryLimit = 5s;

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string bootTime() {
  auto text = readText("/proc/uptime", 4096);
  if (!text) return "";
  auto f = go::Fields(*text);
  if (f.empty()) return "";
  double up = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), up);
  if (ec != std::errc()) return "";
  return Time::Unix(Time::Now().UnixSec() - static_cast<int64_t>(up)).Format();
}

std::vector<IPInfo> ipAddresses() {
  std::vector<IPInfo> out;
  for (const auto& l : machineLinks()) {
    if (l.Loopback) continue;
    for (const auto& a : l.Addrs) {
      auto c = classifyCIDR(a);
      if (!c) continue;
      out.push_back({l.Name, a, c->V6, c->LinkLocal ? "link-lokal" : c->Private ? "privat" : "öffentlich"});
    }
  }
  return out;
}

Resolvers resolvers() {
  Resolvers r;
  r.Servers = resolvConfServers(readText("/etc/resolv.conf").value_or(""));
  auto target = readLink("/etc/resolv.conf");
  if (!target || target->find("systemd") == std::string::npos) {
    r.Source = "resolv.conf";
    return r;
  }
  r.Source = "systemd-resolved";
  std::string out;
  if (!agent::Query(kQueryLimit, "resolvectl", {"dns"}, &out)) return r;
  auto servers = resolvectlServers(out);
  if (!servers.empty()) r.Servers = std::move(servers);
  return r;
}

TimeInfo timeInfo() {
  TimeInfo t;
  std::string out;
  if (agent::Query(kQueryLimit, "timedatectl", {"show"}, &out)) {
    t = parseTimedatectl(out);
  } else {
    t.Timezone = zoneFromLink(readLink("/etc/localtime").value_or(""));
  }
  t.Now = Time::Now().Format();
  return t;
}

PowerState powerState() { return parsePowerState(readText("/run/systemd/shutdown/scheduled", 65536).value_or("")); }

SystemInfo systemInfo() {
  SystemInfo s;
  s.Hostname = hostName();
  std::string fqdn;
  // A name that cannot be resolved fully is no name: hostname prints its
  // complaint then, which must not show up as the machine's name.
  if (agent::Query(kShortLimit, "hostname", {"-f"}, &fqdn)) s.FQDN = fqdn;
  s.OS = parseKVQuoted(readText("/etc/os-release").value_or(""))["PRETTY_NAME"];
  struct utsname u{};
  if (::uname(&u) == 0) s.Kernel = u.release;
  s.Arch = "amd64";
  s.CPU = cpuModel(readText("/proc/cpuinfo", 4 << 20).value_or(""));
  cpu_set_t set;
  s.Cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                          : static_cast<int>(std::thread::hardware_concurrency());
  std::string virt;
  (void)agent::Query(kShortLimit, "systemd-detect-virt", {}, &virt);
  s.Virt = (virt.empty() || virt == "none") ? "keine (physischer Server)" : virt;
  s.Boot = bootTime();
  s.IPs = ipAddresses();
  Resolvers r = resolvers();
  s.DNS = r.Servers;
  s.DNSManaged = r.Source;
  s.Time = timeInfo();
  s.Power = powerState();
  return s;
}

struct CompRow {
  const char* name;
  std::vector<std::string> cmd;
  const char* group;
};

std::vector<Component> components() {
  if (paths::DryRun()) {
    return {{"nginx", "1.26.3", "Webserver"},   {"PHP 8.2", "8.2.28", "PHP"},       {"PHP 8.3", "8.3.19", "PHP"},
            {"MariaDB", "11.4.5", "Datenbank"}, {"OpenSSH", "9.6p1", "System"},     {"OpenSSL", "3.0.15", "System"},
            {"Certbot", "2.9.0", "SSL"},        {"Postfix", "3.8.6", "E-Mail"}};
  }
  std::vector<Component> out;
  auto probe = [&](const std::string& name, const std::vector<std::string>& cmd, const std::string& group) {
    std::string text;
    auto st = agent::Query(kQueryLimit, cmd[0], {cmd.begin() + 1, cmd.end()}, &text);
    if (!st && text.empty()) return;
    std::string v = findVersion(text);
    if (!v.empty()) out.push_back({name, v, group});
  };
  probe("nginx", {"nginx", "-v"}, "Webserver");
  for (const auto& php : globFiles("/usr/bin/php[0-9].[0-9]")) {
    probe("PHP " + go::Base(php).substr(3), {php, "-v"}, "PHP");
  }
  static const CompRow rows[] = {
      {"MariaDB", {"mariadb", "--version"}, "Datenbank"},
      {"OpenSSH", {"ssh", "-V"}, "System"},
      {"OpenSSL", {"openssl", "version"}, "System"},
      {"Certbot", {"certbot", "--version"}, "SSL"},
      {"Postfix", {"postconf", "-h", "mail_version"}, "E-Mail"},
      {"Dovecot", {"dovecot", "--version"}, "E-Mail"},
      {"Fail2ban", {"fail2ban-client", "--version"}, "Sicherheit"},
      {"Composer", {"composer", "--version", "--no-interaction"}, "Werkzeuge"},
      {"Git", {"git", "--version"}, "Werkzeuge"},
      {"Node.js", {"node", "--version"}, "Werkzeuge"},
      {"Docker", {"docker", "--version"}, "Werkzeuge"},
  };
  for (const auto& r : rows) probe(r.name, r.cmd, r.group);
  return out;
}

Result<TimeInfo> setTime(const TimeParams& p) {
  if (!p.Timezone.empty()) {
    if (auto st = checkTimezone(p.Timezone); !st) return std::unexpected(st.error());
    if (!paths::DryRun() && !fileExists("/usr/share/zoneinfo/" + p.Timezone)) return Fail("Zeitzone unbekannt");
    if (auto r = agent::Run(nullptr, {}, "timedatectl", {"set-timezone", p.Timezone}); !r) {
      return std::unexpected(r.error());
    }
  }
  if (p.NTP) {
    if (auto r = agent::Run(nullptr, {}, "timedatectl", {"set-ntp", *p.NTP ? "true" : "false"}); !r) {
      return std::unexpected(r.error());
    }
  }
  return timeInfo();
}

std::vector<std::string> timezones() {
  std::string out;
  if (!agent::Query(kQueryLimit, "timedatectl", {"list-timezones"}, &out)) {
    return {"Europe/Berlin", "Europe/Vienna", "Europe/Zurich", "UTC"};
  }
  return go::Fields(out);
}

Result<DNSReply> setDNS(const DNSParams& p) {
  if (auto st = checkDNS(p.Servers); !st) return std::unexpected(st.error());
  if (resolvers().Source == "systemd-resolved") {
    if (auto st = agent::WriteFile("/etc/systemd/resolved.conf.d/panel-dns.conf", resolvedDropIn(p.Servers), 0644);
        !st) {
      return std::unexpected(st.error());
    }
    if (auto r = agent::Run(nullptr, {}, "systemctl", {"restart", "systemd-resolved"}); !r) {
      return std::unexpected(r.error());
    }
  } else if (auto st = agent::WriteFile("/etc/resolv.conf", resolvConf(p.Servers), 0644); !st) {
    return std::unexpected(st.error());
  }
  Resolvers r = resolvers();
  return DNSReply{r.Servers, r.Source};
}

Result<PowerState> setPower(const PowerParams& p) {
  auto cmd = powerCommand(p.Op);
  if (cmd.empty()) return Fail("unbekannte Aktion");
  if (auto r = agent::Run(nullptr, {}, cmd[0], {cmd.begin() + 1, cmd.end()}); !r) return std::unexpected(r.error());
  return powerState();
}

Result<KillReply> killTask(const KillParams& p) {
  ProcFacts f;
  f.Pid = p.Pid;
  f.Self = ::getpid();
  f.Parent = ::getppid();
  f.SelfExe = readLink("/proc/self/exe").value_or("");
  std::string dir = "/proc/" + std::to_string(p.Pid);
  f.Exe = readLink(dir + "/exe");
  f.Status = readText(dir + "/status", 65536);
  if (auto st = killable(f); !st) return std::unexpected(st.error());
  int sig = p.Signal == "KILL" ? SIGKILL : SIGTERM;
  if (!paths::DryRun() && ::kill(p.Pid, sig) != 0) return Fail(ErrnoText(errno));
  return KillReply{};
}

template <class P, class F>
auto withParams(F f) {
  return [f](std::string_view params) -> decltype(f(P{})) {
    P p;
    if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
    return f(p);
  };
}

}  // namespace

void RegisterSysInfo() {
  agent::Handle("system.info", [](std::string_view) -> Result<SystemInfo> { return systemInfo(); });
  // null, not an empty list, when nothing is installed
  agent::Handle("system.components", [](std::string_view) -> Result<std::optional<std::vector<Component>>> {
    auto rows = components();
    if (rows.empty()) return std::nullopt;
    return rows;
  });
  agent::Handle("system.time", withParams<TimeParams>(setTime));
  agent::Handle("system.timezones", [](std::string_view) -> Result<std::vector<std::string>> { return timezones(); });
  agent::Handle("system.dns", withParams<DNSParams>(setDNS));
  agent::Handle("system.power", withParams<PowerParams>(setPower));
  agent::Handle("task.kill", withParams<KillParams>(killTask));
}

}  // namespace panel::system

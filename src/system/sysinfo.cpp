// The system information and settings actions of the agent. The reading
// actions read the machine in test mode too; the changing ones run nothing
// then and log what they would have run.
#include "system/sysinfo.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "agent/registry.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "system/host.h"
#include "system/net.h"

namespace panel::system {

namespace {

using namespace std::chrono_literals;

// kShortLimit bounds the hostname and systemd-detect-virt queries; kQueryLimit bounds resolvectl,
// timedatectl and each version probe.
constexpr auto kShortLimit = 3s;
constexpr auto kQueryLimit = 5s;

// A value of the running kernel, as gethostname and uname report it.
std::string kernelValue(agent::Machine& m, const char* name) {
  // Reads at most 4096 bytes and strips trailing newlines; an unreadable file gives an empty value
  // rather than an error.
  auto text = readText(m, std::string("/proc/sys/kernel/") + name, 4096);
  if (!text) return "";
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return *text;
}

// The first field of /proc/uptime is seconds since boot, truncated to whole seconds and subtracted
// from the current time. Example: "3600.75 7100.20" read at Unix time 1000000 gives 996400.
std::string bootTime(agent::Machine& m) {
  auto text = readText(m, "/proc/uptime", 4096);
  if (!text) return "";
  auto f = go::Fields(*text);
  if (f.empty()) return "";
  double up = 0;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), up);
  if (ec != std::errc()) return "";
  return Time::Unix(Time::Now().UnixSec() - static_cast<int64_t>(up)).Format();
}

// Loopback links and addresses that classifyCIDR refuses are left out; link-local is tested before
// private, so it wins when both are set.
std::vector<IPInfo> ipAddresses(agent::Machine& m) {
  std::vector<IPInfo> out;
  for (const auto& l : machineLinks(m)) {
    if (l.Loopback) continue;
    for (const auto& a : l.Addrs) {
      auto c = classifyCIDR(a);
      if (!c) continue;
      out.push_back({l.Name, a, c->V6, c->LinkLocal ? "link-lokal" : c->Private ? "privat" : "öffentlich"});
    }
  }
  return out;
}

// The servers of /etc/resolv.conf come first. Only if that path is a link whose target contains
// "systemd" is the source systemd-resolved. resolvectl's list then replaces those servers when the
// query succeeds and names at least one. A plain file or a failed readLink counts as resolv.conf.
Resolvers resolvers(agent::Machine& m) {
  Resolvers r;
  r.Servers = resolvConfServers(readText(m, "/etc/resolv.conf").value_or(""));
  auto target = readLink(m, "/etc/resolv.conf");
  if (!target || target->find("systemd") == std::string::npos) {
    r.Source = "resolv.conf";
    return r;
  }
  r.Source = "systemd-resolved";
  std::string out;
  if (!m.Query(kQueryLimit, "resolvectl", {"dns"}, &out)) return r;
  auto servers = resolvectlServers(out);
  if (!servers.empty()) r.Servers = std::move(servers);
  return r;
}

// When timedatectl fails, only the time zone is filled in, from the /etc/localtime link; Now comes
// from the agent's own clock in both cases.
TimeInfo timeInfo(agent::Machine& m) {
  TimeInfo t;
  std::string out;
  if (m.Query(kQueryLimit, "timedatectl", {"show"}, &out)) {
    t = parseTimedatectl(out);
  } else {
    t.Timezone = zoneFromLink(readLink(m, "/etc/localtime").value_or(""));
  }
  t.Now = Time::Now().Format();
  return t;
}

PowerState powerState(agent::Machine& m) {
  return parsePowerState(readText(m, "/run/systemd/shutdown/scheduled", 65536).value_or(""));
}

struct compRow {
  const char* name;
  std::vector<std::string> cmd;
  const char* group;
};

// What a changing action would have run, for the log in test mode.
void logTest(const std::string& prog, const std::vector<std::string>& args) {
  Logf("[test] {} {}", prog, go::Join(args, " "));
}

// Runs a changing program, or in test mode only logs it.
Status change(agent::Machine& m, bool test, const std::string& prog, const std::vector<std::string>& args) {
  // Every changing action goes through here, so in test mode none of them starts a program; a
  // failed run is passed back with its error.
  if (test) {
    logTest(prog, args);
    return {};
  }
  if (auto r = m.Run(nullptr, {}, prog, args); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Each part falls back to an empty or default value instead of failing, so the result is always a
// success; Arch is a fixed value, not read from the machine.
Result<SystemInfo> systemInfo(agent::Machine& m) {
  SystemInfo s;
  s.Hostname = kernelValue(m, "hostname");
  std::string fqdn;
  // A name that cannot be resolved fully is no name: hostname prints its
  // complaint then, which must not show up as the machine's name.
  if (m.Query(kShortLimit, "hostname", {"-f"}, &fqdn)) s.FQDN = fqdn;
  s.OS = parseKVQuoted(readText(m, "/etc/os-release").value_or(""))["PRETTY_NAME"];
  s.Kernel = kernelValue(m, "osrelease");
  s.Arch = "amd64";
  s.CPU = cpuModel(readText(m, "/proc/cpuinfo", 4 << 20).value_or(""));
  // Cores counts the CPUs this process may run on, which can be fewer than the machine has; if
  // sched_getaffinity fails, hardware_concurrency is used.
  cpu_set_t set;
  s.Cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                          : static_cast<int>(std::thread::hardware_concurrency());
  // The query's status is ignored because systemd-detect-virt exits non-zero when it finds no
  // virtualization; empty output and "none" both mean a physical server.
  std::string virt;
  (void)m.Query(kShortLimit, "systemd-detect-virt", {}, &virt);
  s.Virt = (virt.empty() || virt == "none") ? "keine (physischer Server)" : virt;
  s.Boot = bootTime(m);
  s.IPs = ipAddresses(m);
  Resolvers r = resolvers(m);
  s.DNS = r.Servers;
  s.DNSManaged = r.Source;
  s.Time = timeInfo(m);
  s.Power = powerState(m);
  return s;
}

Result<std::optional<std::vector<Component>>> components(agent::Machine& m, bool test) {
  // Test mode returns this fixed list without running any program.
  if (test) {
    return std::vector<Component>{{"nginx", "1.26.3", "Webserver"}, {"PHP 8.2", "8.2.28", "PHP"},
                                  {"PHP 8.3", "8.3.19", "PHP"},     {"MariaDB", "11.4.5", "Datenbank"},
                                  {"OpenSSH", "9.6p1", "System"},   {"OpenSSL", "3.0.15", "System"},
                                  {"Certbot", "2.9.0", "SSL"},      {"Postfix", "3.8.6", "E-Mail"}};
  }
  std::vector<Component> out;
  // A program that fails is still kept when it printed something, and findVersion decides; a probe
  // without a version adds no row.
  auto probe = [&](const std::string& name, const std::vector<std::string>& cmd, const std::string& group) {
    std::string text;
    auto st = m.Query(kQueryLimit, cmd[0], {cmd.begin() + 1, cmd.end()}, &text);
    if (!st && text.empty()) return;
    std::string v = findVersion(text);
    if (!v.empty()) out.push_back({name, v, group});
  };
  probe("nginx", {"nginx", "-v"}, "Webserver");
  // Each versioned PHP binary gets its own row: /usr/bin/php8.2 gives the base "php8.2" and the
  // name "PHP 8.2".
  for (const auto& php : globFiles(m, "/usr/bin/php[0-9].[0-9]")) {
    probe("PHP " + go::Base(php).substr(3), {php, "-v"}, "PHP");
  }
  static const compRow rows[] = {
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
  // Finding no version at all is answered as an empty optional rather than an empty list.
  if (out.empty()) return std::nullopt;
  return out;
}

// The zone is validated, checked against zoneinfo outside test mode, then set. NTP follows only
// when the request names it. A failed NTP change leaves the new zone in place. The reply reads the
// time settings afresh.
Result<TimeInfo> setTime(agent::Machine& m, bool test, std::string_view params) {
  TimeParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!p.Timezone.empty()) {
    if (auto st = checkTimezone(p.Timezone); !st) return std::unexpected(st.error());
    if (!test && !fileExists(m, "/usr/share/zoneinfo/" + p.Timezone)) return Fail("Zeitzone unbekannt");
    if (auto st = change(m, test, "timedatectl", {"set-timezone", p.Timezone}); !st) {
      return std::unexpected(st.error());
    }
  }
  if (p.NTP) {
    if (auto st = change(m, test, "timedatectl", {"set-ntp", *p.NTP ? "true" : "false"}); !st) {
      return std::unexpected(st.error());
    }
  }
  return timeInfo(m);
}

Result<std::vector<std::string>> timezones(agent::Machine& m) {
  std::string out;
  if (!m.Query(kQueryLimit, "timedatectl", {"list-timezones"}, &out)) {
    return std::vector<std::string>{"Europe/Berlin", "Europe/Vienna", "Europe/Zurich", "UTC"};
  }
  return go::Fields(out);
}

Result<DNSReply> setDNS(agent::Machine& m, bool test, std::string_view params) {
  DNSParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (auto st = checkDNS(p.Servers); !st) return std::unexpected(st.error());
  // The current source decides the target: a drop-in for systemd-resolved, which is then
  // restarted, or /etc/resolv.conf itself. Test mode only logs the file and its size. The reply
  // reads the resolvers again.
  const bool resolved = resolvers(m).Source == "systemd-resolved";
  const std::string file = resolved ? "/etc/systemd/resolved.conf.d/panel-dns.conf" : "/etc/resolv.conf";
  const std::string text = resolved ? resolvedDropIn(p.Servers) : resolvConf(p.Servers);
  if (test) {
    Logf("[test] schreibe {} ({} Bytes)", file, text.size());
  } else if (auto st = m.WriteFile(file, text, 0644); !st) {
    return std::unexpected(st.error());
  }
  if (resolved) {
    if (auto st = change(m, test, "systemctl", {"restart", "systemd-resolved"}); !st) {
      return std::unexpected(st.error());
    }
  }
  Resolvers r = resolvers(m);
  return DNSReply{r.Servers, r.Source};
}

Result<PowerState> setPower(agent::Machine& m, bool test, std::string_view params) {
  PowerParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  // powerCommand turns the operation into a program and its arguments; an empty result means an
  // operation it does not know.
  auto cmd = powerCommand(p.Op);
  if (cmd.empty()) return Fail("unbekannte Aktion");
  if (auto st = change(m, test, cmd[0], {cmd.begin() + 1, cmd.end()}); !st) return std::unexpected(st.error());
  return powerState(m);
}

// The checks read the machine in test mode too; only the signal is left out.
Result<agent::OkReply> killTask(agent::Machine& m, bool test, std::string_view params) {
  KillParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  // killable decides from the target's executable link and status file, together with the agent's
  // own PID, parent PID and executable; a failed read of the target's files is passed on as
  // missing.
  ProcFacts f;
  f.Pid = p.Pid;
  f.Self = ::getpid();
  f.Parent = ::getppid();
  f.SelfExe = readLink(m, "/proc/self/exe").value_or("");
  std::string dir = "/proc/" + std::to_string(p.Pid);
  f.Exe = readLink(m, dir + "/exe");
  f.Status = readText(m, dir + "/status", 65536);
  if (auto st = killable(f); !st) return std::unexpected(st.error());
  // Test mode stops after the checks; outside it, any signal name other than "KILL" sends SIGTERM.
  if (test) return agent::OkReply{};
  // The system's reason alone, of no particular kind: a process that ended
  // in the meantime is answered as any other refusal.
  if (auto st = m.Signal(p.Pid, p.Signal == "KILL" ? SIGKILL : SIGTERM); !st) return Fail(st.error().text);
  return agent::OkReply{};
}

}  // namespace panel::system

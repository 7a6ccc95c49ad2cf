#pragma once
// The machine's description and basic settings: system.info,
// system.components, system.time, system.timezones, system.dns, system.power
// and task.kill.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/machine.h"
#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"
#include "system/sysinfo_records.h"

namespace panel::system {

// One address of an interface in system.info.
struct IPInfo {
  std::string Iface;
  std::string Addr;
  bool V6 = false;
  std::string Scope;
  template <class V>
  void json(V& v) {
    v("iface", Iface);
    v("addr", Addr);
    v("v6", V6);
    v("scope", Scope);
  }
  bool operator==(const IPInfo&) const = default;
};

struct TimeInfo {
  std::string Now;
  std::string Timezone;
  std::optional<bool> NTP;  // absent when timedatectl did not answer
  std::optional<bool> Synced;
  template <class V>
  void json(V& v) {
    v("now", Now);
    v("timezone", Timezone);
    v("ntp", NTP, json::kOmitEmpty);
    v("synced", Synced, json::kOmitEmpty);
  }
};

struct PowerState {
  bool Scheduled = false;
  std::optional<std::string> Mode;  // both present exactly when scheduled
  std::optional<std::string> At;
  template <class V>
  void json(V& v) {
    v("scheduled", Scheduled);
    v("mode", Mode, json::kOmitEmpty);
    v("at", At, json::kOmitEmpty);
  }
};

struct Resolvers {
  std::vector<std::string> Servers;
  std::string Source;  // "resolv.conf" or "systemd-resolved"
};

struct SystemInfo {
  std::string Hostname, FQDN, OS, Kernel, Arch, CPU;
  int Cores = 0;
  std::string Virt, Boot;
  std::vector<IPInfo> IPs;
  std::vector<std::string> DNS;
  std::string DNSManaged;
  TimeInfo Time;
  PowerState Power;
  template <class V>
  void json(V& v) {
    v("hostname", Hostname);
    v("fqdn", FQDN);
    v("os", OS);
    v("kernel", Kernel);
    v("arch", Arch);
    v("cpu", CPU);
    v("cores", Cores);
    v("virt", Virt);
    v("boot", Boot);
    v("ips", IPs, json::kNullEmpty);
    v("dns", DNS, json::kNullEmpty);
    v("dns_managed", DNSManaged);
    v("time", Time);
    v("power", Power);
  }
};

struct Component {
  std::string Name, Version, Group;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("version", Version);
    v("group", Group);
  }
  bool operator==(const Component&) const = default;
};

// Parameters and replies of the settings actions.
struct TimeParams {
  std::string Timezone;
  std::optional<bool> NTP;
  template <class V>
  void json(V& v) {
    v("timezone", Timezone);
    v("ntp", NTP, json::kOmitEmpty);
  }
};

struct DNSParams {
  std::vector<std::string> Servers;
  template <class V>
  void json(V& v) {
    v("servers", Servers);
  }
};

struct DNSReply {
  std::vector<std::string> DNS;
  std::string Managed;
  template <class V>
  void json(V& v) {
    v("dns", DNS, json::kNullEmpty);
    v("dns_managed", Managed);
  }
};

// ---- pure steps ----

// key=value lines; values lose their leading and trailing double quotes.
std::map<std::string, std::string> parseKVQuoted(std::string_view text);
// The first "model name" of /proc/cpuinfo.
std::string cpuModel(std::string_view cpuinfo);
// The "nameserver" lines of resolv.conf.
std::vector<std::string> resolvConfServers(std::string_view text);
// The addresses in the output of "resolvectl dns", each once, in order.
std::vector<std::string> resolvectlServers(std::string_view text);
// "timedatectl show" into a TimeInfo (without "now").
TimeInfo parseTimedatectl(std::string_view text);
// The zone name from the target of /etc/localtime (absolute or relative).
std::string zoneFromLink(std::string_view target);
// /run/systemd/shutdown/scheduled into a power state.
PowerState parsePowerState(std::string_view text);
// The first version number in a program's output, "" when none.
std::string findVersion(std::string_view out);
// Checks a time-zone name's form: "" or "ungültige Zeitzone".
Status checkTimezone(std::string_view name);
// Checks the name servers and gives the resolved drop-in or resolv.conf text.
Status checkDNS(const std::vector<std::string>& servers);
std::string resolvedDropIn(const std::vector<std::string>& servers);
std::string resolvConf(const std::vector<std::string>& servers);
// The command of system.power for an op; empty for an unknown op.
std::vector<std::string> powerCommand(std::string_view op);

// What task.kill knows about a process before it sends a signal.
struct ProcFacts {
  int Pid = 0;
  int Self = 0;    // the agent's pid
  int Parent = 0;  // the agent's parent
  std::optional<std::string> Exe;  // the process's "exe" link
  std::string SelfExe;             // the agent's own executable
  std::optional<std::string> Status;  // its "status" file
};
Status killable(const ProcFacts& f);

// The actions on machine m; params is the request's JSON. Test mode is
// decided at the top of each.
Result<SystemInfo> systemInfo(agent::Machine& m);
// null, not an empty list, when nothing is installed
Result<std::optional<std::vector<Component>>> components(agent::Machine& m, bool test);
Result<TimeInfo> setTime(agent::Machine& m, bool test, std::string_view params);
Result<std::vector<std::string>> timezones(agent::Machine& m);
Result<DNSReply> setDNS(agent::Machine& m, bool test, std::string_view params);
Result<PowerState> setPower(agent::Machine& m, bool test, std::string_view params);
Result<agent::OkReply> killTask(agent::Machine& m, bool test, std::string_view params);


}  // namespace panel::system

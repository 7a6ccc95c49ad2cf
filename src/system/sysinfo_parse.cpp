// Pure steps of the system information and settings actions.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <re2/re2.h>

#include "core/goutil.h"
#include "core/timeutil.h"
#include "system/services.h"
#include "system/sysinfo.h"

namespace panel::system {

namespace {

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string trimQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

std::map<std::string, std::string> parseKVQuoted(std::string_view text) {
  auto kv = parseKV(text);
  for (auto& [k, v] : kv) v = trimQuotes(v);
  return kv;
}

std::string cpuModel(std::string_view cpuinfo) {
  for (const auto& line : go::Split(cpuinfo, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (go::TrimSpace(std::string_view(line).substr(0, colon)) == "model name") {
      return std::string(go::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

std::vector<std::string> resolvConfServers(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : go::Split(text, "\n")) {
    auto f = go::Fields(line);
    if (f.size() == 2 && f[0] == "nameserver") out.push_back(f[1]);
  }
  return out;
}

std::vector<std::string> resolvectlServers(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : go::Split(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    for (const auto& f : go::Fields(std::string_view(line).substr(colon + 1))) {
      if (isIP(f) && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    }
  }
  return out;
}

TimeInfo parseTimedatectl(std::string_view text) {
  TimeInfo t;
  t.NTP = false;
  t.Synced = false;
  auto kv = parseKV(text);
  t.Timezone = kv["Timezone"];
  t.NTP = kv["NTP"] == "yes";
  t.Synced = kv["NTPSynchronized"] == "yes";
  return t;
}

std::string zoneFromLink(std::string_view target) {
  // timedatectl writes a relative link ("../usr/share/zoneinfo/Europe/Berlin"),
  // older installers an absolute one.
  constexpr std::string_view kDir = "/usr/share/zoneinfo/";
  size_t at = target.rfind(kDir);
  if (at != std::string_view::npos) return std::string(target.substr(at + kDir.size()));
  if (target.starts_with("../usr/share/zoneinfo/")) return std::string(target.substr(22));
  return std::string(target);
}

PowerState parsePowerState(std::string_view text) {
  PowerState p;
  auto kv = parseKVQuoted(text);
  const std::string& usec = kv["USEC"];
  if (usec.empty()) return p;
  p.Scheduled = true;
  p.Mode = kv["MODE"];
  int64_t us = 0;
  auto [ptr, ec] = std::from_chars(usec.data(), usec.data() + usec.size(), us);
  if (ec != std::errc() || ptr != usec.data() + usec.size()) us = 0;
  p.At = Time::Unix(us / 1000000, (us % 1000000) * 1000).Format();
  return p;
}

std::string findVersion(std::string_view out) {
  // The version pattern, as one capturing group around the whole match.
  static const RE2 re(R"((\d+\.\d+(?:\.\d+)?(?:[a-z0-9.+~-]*)?))");
  re2::StringPiece input(out.data(), out.size()), match;
  if (!RE2::PartialMatch(input, re, &match)) return "";
  return std::string(match.data(), match.size());
}

Status checkTimezone(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z]+(/[A-Za-z0-9_+-]+){0,2}$|^UTC$)");
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), re)) return Fail("ungültige Zeitzone");
  return {};
}

Status checkDNS(const std::vector<std::string>& servers) {
  if (servers.empty() || servers.size() > 4) return Fail("1 bis 4 DNS-Server angeben");
  for (const auto& s : servers) {
    if (!isIP(s)) return Failf("{} ist keine IP-Adresse", go::Quote(s));
  }
  return {};
}

std::string resolvedDropIn(const std::vector<std::string>& servers) {
  return "# verwaltet vom Panel\n[Resolve]\nDNS=" + go::Join(servers, " ") + "\n";
}

std::string resolvConf(const std::vector<std::string>& servers) {
  std::string s = "# verwaltet vom Panel\n";
  for (const auto& x : servers) s += "nameserver " + x + "\n";
  return s;
}

std::vector<std::string> powerCommand(std::string_view op) {
  if (op == "reboot") return {"shutdown", "-r", "+1", "Neustart über das Panel"};
  if (op == "poweroff") return {"shutdown", "-h", "+1", "Herunterfahren über das Panel"};
  if (op == "cancel") return {"shutdown", "-c"};
  return {};
}

Status killable(const ProcFacts& f) {
  if (f.Pid <= 1 || f.Pid == f.Self || f.Pid == f.Parent) return Fail("dieser Prozess kann nicht beendet werden");
  if (f.Exe && !f.SelfExe.empty() && *f.Exe == f.SelfExe) {
    return Fail("das Panel selbst kann hier nicht beendet werden – bitte unter Dienste neu starten");
  }
  if (!f.Status) return Fail("Prozess nicht gefunden");
  if (f.Status->find("\nPPid:\t2\n") != std::string::npos) return Fail("Kernel-Prozesse können nicht beendet werden");
  return {};
}

}  // namespace panel::system

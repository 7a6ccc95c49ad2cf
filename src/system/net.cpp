// The network address actions of the agent.
#include "system/net.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "agent/registry.h"
#include "agent/runner.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "system/firewall.h"
#include "system/host.h"

namespace panel::system {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxExtra = 64;
constexpr auto kIPLimit = 10s;
// The directories systemd-networkd reads .network files from, in its order
// of precedence.
const std::vector<std::string> kNetworkDirs = {"/run/systemd/network", "/etc/systemd/network",
                                               "/lib/systemd/network"};

// One net.extra at a time reads, changes and writes the stored map.
std::mutex extraMu;

std::string fallbackUnit() { return std::string(Slug) + "-extra-ips.service"; }
std::string fallbackUnitPath() { return "/etc/systemd/system/" + fallbackUnit(); }
std::string dropInName() { return "90-" + std::string(Slug) + "-ips.conf"; }

bool networkdActive() {
  return agent::Run(nullptr, {}, "systemctl", {"is-active", "--quiet", "systemd-networkd"}).has_value();
}

std::vector<NetIface> netList(const ExtraIPs& extra) {
  if (paths::DryRun()) return sampleNetList(extra);
  return buildNetList(machineLinks(), extra);
}

// Test mode keeps its list in the store file itself, written directly.
Status writeTestStore(const ExtraIPs& m) {
  std::string path = extraIPsFile();
  if (auto st = MkdirAll(go::Dir(path), 0755); !st) return st;
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return Failf("open {}: {}", tmp, ErrnoText(errno));
  std::string data = extraIPsJSON(m);
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) return Failf("write {}: {}", path, ErrnoText(errno));
  return {};
}

Status applyExtraIPs(const ExtraIPs& prev, const ExtraIPs& next) {
  if (paths::DryRun()) return {};
  if (auto st = agent::WriteFile(extraIPsFile(), extraIPsJSON(next), 0644); !st) return st;
  auto listOf = [](const ExtraIPs& m, const std::string& iface) {
    auto it = m.find(iface);
    return it == m.end() ? std::vector<std::string>{} : it->second;
  };
  for (const auto& [iface, addrs] : prev) {
    auto keep = listOf(next, iface);
    for (const auto& a : addrs) {
      if (std::find(keep.begin(), keep.end(), a) == keep.end()) {
        (void)agent::Run(nullptr, {}, "ip", {"addr", "del", a, "dev", iface});
      }
    }
  }
  bool networkd = networkdActive();
  std::set<std::string> ifaces;
  for (const auto& [k, v] : prev) ifaces.insert(k);
  for (const auto& [k, v] : next) ifaces.insert(k);
  std::vector<std::pair<std::string, std::string>> fallback;
  for (const auto& iface : ifaces) {
    auto addrs = listOf(next, iface);
    std::string file = networkd ? networkdFileIn(kNetworkDirs, iface) : "";
    if (!file.empty()) {
      std::string dir = "/etc/systemd/network/" + file + ".d";
      if (!addrs.empty()) {
        if (auto st = agent::WriteFile(dir + "/" + dropInName(), dropInText(addrs), 0644); !st) return st;
      } else {
        agent::RemoveFile(dir + "/" + dropInName());
      }
      (void)agent::Run(nullptr, {}, "networkctl", {"reload"});
      (void)agent::Run(nullptr, {}, "networkctl", {"reconfigure", iface});
    }
    for (const auto& a : addrs) {
      if (auto r = agent::Run(nullptr, {}, "ip", {"addr", "replace", a, "dev", iface}); !r) {
        return Failf("{} auf {}: {}", a, iface, r.error().text);
      }
      if (file.empty()) fallback.emplace_back(a, iface);
    }
  }
  if (!fallback.empty()) {
    if (auto st = agent::WriteFile(fallbackUnitPath(), fallbackUnitText(fallback), 0644); !st) return st;
    (void)agent::Run(nullptr, {}, "systemctl", {"daemon-reload"});
    (void)agent::Run(nullptr, {}, "systemctl", {"enable", fallbackUnit()});
  } else if (fileExists(fallbackUnitPath())) {
    (void)agent::Run(nullptr, {}, "systemctl", {"disable", fallbackUnit()});
    agent::RemoveFile(fallbackUnitPath());
    (void)agent::Run(nullptr, {}, "systemctl", {"daemon-reload"});
  }
  return {};
}

Result<ExtraReply> netExtra(const ExtraParams& p) {
  if (auto st = checkIfaceName(p.Iface); !st) return std::unexpected(st.error());
  if (!paths::DryRun() && !fileExists("/sys/class/net/" + p.Iface)) {
    return Failf("Schnittstelle {} gibt es nicht", p.Iface);
  }
  if (p.Addrs.size() > kMaxExtra) return Fail("höchstens 64 zusätzliche Adressen");
  std::lock_guard lock(extraMu);
  ExtraIPs stored = loadExtraIPs();
  std::vector<std::string> managed;
  if (auto it = stored.find(p.Iface); it != stored.end()) managed = it->second;
  std::set<std::string> onMachine;
  for (const auto& n : netList(stored)) {
    for (const auto& a : n.Addrs) {
      if (!a.Managed) onMachine.insert(a.CIDR.substr(0, a.CIDR.find('/')));
    }
  }
  std::vector<std::string> list;
  for (const auto& given : p.Addrs) {
    auto norm = NormalizeCIDR(given);
    if (!norm) return std::unexpected(norm.error());
    std::string addr = norm->substr(0, norm->find('/'));
    if (onMachine.contains(addr) && std::find(managed.begin(), managed.end(), *norm) == managed.end()) {
      return Failf("{} ist schon auf dem Server eingerichtet", addr);
    }
    if (std::find(list.begin(), list.end(), *norm) == list.end()) list.push_back(*norm);
  }
  ExtraIPs next = stored;
  if (list.empty()) next.erase(p.Iface);
  else next[p.Iface] = list;
  if (auto st = applyExtraIPs(stored, next); !st) return std::unexpected(st.error());
  if (paths::DryRun()) {
    if (auto st = writeTestStore(next); !st) return std::unexpected(st.error());
  }
  return ExtraReply{true, list};
}

}  // namespace

std::string extraIPsFile() { return paths::Etc() + "/extra-ips.json"; }

ExtraIPs loadExtraIPs() {
  ExtraIPs m;
  auto text = readText(extraIPsFile());
  if (!text || !json::Unmarshal(*text, m)) return {};
  return m;
}

std::string extraIPsJSON(const ExtraIPs& m) { return json::MarshalIndent(m, " "); }

std::vector<IPLink> machineLinks() {
  std::string out;
  if (!agent::Query(kIPLimit, "ip", {"-j", "addr"}, &out)) return {};
  return parseIPJSON(out);
}

std::string networkdFileIn(const std::vector<std::string>& dirs, std::string_view iface) {
  for (const auto& dir : dirs) {
    for (const auto& f : globFiles(dir + "/*.network")) {
      auto text = readText(f);
      if (text && networkNames(*text, iface)) return go::Base(f);
    }
  }
  return "";
}

void RegisterNet() {
  agent::Handle("net.list", [](std::string_view) -> Result<NetListReply> {
    NetListReply r;
    r.Ifaces = netList(loadExtraIPs());
    r.Networkd = !paths::DryRun() && networkdActive();
    return r;
  });
  agent::Handle("net.extra", [](std::string_view params) -> Result<ExtraReply> {
    ExtraParams p;
    if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
    return netExtra(p);
  });
}

}  // namespace panel::system

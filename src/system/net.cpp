// The network address actions of the agent.
#include "system/net.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "agent/registry.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "system/firewall.h"
#include "system/host.h"

namespace panel::system {

namespace {

using namespace std::chrono_literals;

// The most extra addresses one net.extra request may carry; kIPLimit bounds the "ip -j addr"
// query.
constexpr size_t kMaxExtra = 64;
constexpr auto kIPLimit = 10s;
// The directories systemd-networkd reads .network files from, in its order
// of precedence.
const std::vector<std::string> kNetworkDirs = {"/run/systemd/network", "/etc/systemd/network",
                                               "/lib/systemd/network"};

// One net.extra at a time reads, changes and writes the stored map.
std::mutex extraMu;

// The fallback unit and the drop-in are named after Slug. The "90-" prefix makes the drop-in sort
// late among the drop-ins systemd merges in name order.
std::string fallbackUnit() { return std::string(Slug) + "-extra-ips.service"; }
std::string fallbackUnitPath() { return "/etc/systemd/system/" + fallbackUnit(); }
std::string dropInName() { return "90-" + std::string(Slug) + "-ips.conf"; }

// networkd counts as active only when the quiet is-active call succeeds.
bool networkdActive(agent::Machine& m) {
  return m.Run(nullptr, {}, "systemctl", {"is-active", "--quiet", "systemd-networkd"}).has_value();
}

// Sets the addresses on the machine and makes them survive a reboot; the
// stored map is written last, once every step succeeded, so a change that
// failed is not recorded as the panel's own.
Status applyExtraIPs(agent::Machine& m, const ExtraIPs& prev, const ExtraIPs& next) {
  // Returns a copy of the interface's list, empty when the interface has no entry.
  auto listOf = [](const ExtraIPs& x, const std::string& iface) {
    auto it = x.find(iface);
    return it == x.end() ? std::vector<std::string>{} : it->second;
  };
  // First removes every address of prev that next no longer holds. Failures are ignored, so an
  // address that is already gone does not stop the change.
  for (const auto& [iface, addrs] : prev) {
    auto keep = listOf(next, iface);
    for (const auto& a : addrs) {
      if (std::find(keep.begin(), keep.end(), a) == keep.end()) {
        (void)m.Run(nullptr, {}, "ip", {"addr", "del", a, "dev", iface});
      }
    }
  }
  bool networkd = networkdActive(m);
  // The union of both maps, so an interface whose list became empty still has its drop-in removed.
  std::set<std::string> ifaces;
  for (const auto& [k, v] : prev) ifaces.insert(k);
  for (const auto& [k, v] : next) ifaces.insert(k);
  std::vector<std::pair<std::string, std::string>> fallback;
  for (const auto& iface : ifaces) {
    auto addrs = listOf(next, iface);
    // The drop-in always goes under /etc, into a directory named after the matching .network
    // file's base name plus ".d", even when that file lives in /run or /lib.
    std::string file = networkd ? networkdFileIn(m, kNetworkDirs, iface) : "";
    if (!file.empty()) {
      std::string dir = "/etc/systemd/network/" + file + ".d";
      if (!addrs.empty()) {
        if (auto st = m.WriteFile(dir + "/" + dropInName(), dropInText(addrs), 0644); !st) return st;
      } else {
        (void)m.Remove(dir + "/" + dropInName());
      }
      (void)m.Run(nullptr, {}, "networkctl", {"reload"});
      (void)m.Run(nullptr, {}, "networkctl", {"reconfigure", iface});
    }
    // Every address is also set now with "ip addr replace", which does not fail on an address that
    // is already present. Addresses of interfaces without a .network file are collected for the
    // fallback unit.
    for (const auto& a : addrs) {
      if (auto r = m.Run(nullptr, {}, "ip", {"addr", "replace", a, "dev", iface}); !r) {
        return Failf("{} auf {}: {}", a, iface, r.error().text);
      }
      if (file.empty()) fallback.emplace_back(a, iface);
    }
  }
  // The fallback unit is rewritten with all collected addresses. When none are left and the unit
  // exists, it is disabled and removed.
  if (!fallback.empty()) {
    if (auto st = m.WriteFile(fallbackUnitPath(), fallbackUnitText(fallback), 0644); !st) return st;
    (void)m.Run(nullptr, {}, "systemctl", {"daemon-reload"});
    (void)m.Run(nullptr, {}, "systemctl", {"enable", fallbackUnit()});
  } else if (fileExists(m, fallbackUnitPath())) {
    (void)m.Run(nullptr, {}, "systemctl", {"disable", fallbackUnit()});
    (void)m.Remove(fallbackUnitPath());
    (void)m.Run(nullptr, {}, "systemctl", {"daemon-reload"});
  }
  return m.WriteFile(extraIPsFile(), extraIPsJSON(next), 0644);
}

}  // namespace

std::string extraIPsFile() { return paths::Etc() + "/extra-ips.json"; }

// A missing or unreadable store loads as an empty map, so the panel then manages no addresses.
ExtraIPs loadExtraIPs(agent::Machine& m) {
  ExtraIPs x;
  auto text = readText(m, extraIPsFile());
  if (!text || !json::Unmarshal(*text, x)) return {};
  return x;
}

std::string extraIPsJSON(const ExtraIPs& m) { return json::MarshalIndent(m, " "); }

std::vector<IPLink> machineLinks(agent::Machine& m) {
  std::string out;
  if (!m.Query(kIPLimit, "ip", {"-j", "addr"}, &out)) return {};
  return parseIPJSON(out);
}

// The first directory with a match wins, following networkd's precedence; within one directory,
// files are taken in globFiles order.
std::string networkdFileIn(agent::Machine& m, const std::vector<std::string>& dirs, std::string_view iface) {
  for (const auto& dir : dirs) {
    for (const auto& f : globFiles(m, dir + "/*.network")) {
      auto text = readText(m, f);
      if (text && networkNames(*text, iface)) return go::Base(f);
    }
  }
  return "";
}

Result<NetListReply> netList(agent::Machine& m, bool test) {
  ExtraIPs extra = loadExtraIPs(m);
  NetListReply r;
  r.Ifaces = test ? sampleNetList(extra) : buildNetList(machineLinks(m), extra);
  // Always false in test mode, so the machine is never asked.
  r.Networkd = !test && networkdActive(m);
  return r;
}

// Test mode checks the form as usual against the sample interface and keeps
// only the stored map; nothing is set on the machine.
Result<ExtraReply> netExtra(agent::Machine& m, bool test, std::string_view params) {
  ExtraParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (auto st = checkIfaceName(p.Iface); !st) return std::unexpected(st.error());
  // Only outside test mode must the interface exist under /sys; test mode checks just the form of
  // the name.
  if (!test && !fileExists(m, "/sys/class/net/" + p.Iface)) {
    return Failf("Schnittstelle {} gibt es nicht", p.Iface);
  }
  if (p.Addrs.size() > kMaxExtra) return Fail("höchstens 64 zusätzliche Adressen");
  // The lock is held from loading through writing, so two concurrent requests cannot overwrite
  // each other's changes to the map.
  std::lock_guard lock(extraMu);
  ExtraIPs stored = loadExtraIPs(m);
  std::vector<std::string> managed;
  if (auto it = stored.find(p.Iface); it != stored.end()) managed = it->second;
  std::set<std::string> onMachine;
  // Collects the bare addresses, without prefix, of every unmanaged address on any interface.
  for (const auto& n : test ? sampleNetList(stored) : buildNetList(machineLinks(m), stored)) {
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
    // Duplicates after normalising are dropped, and the first occurrence keeps its place.
    if (std::find(list.begin(), list.end(), *norm) == list.end()) list.push_back(*norm);
  }
  ExtraIPs next = stored;
  // An empty list removes the interface's key, so the store holds no empty entries.
  if (list.empty()) next.erase(p.Iface);
  else next[p.Iface] = list;
  // Test mode writes only the map; otherwise applyExtraIPs changes the machine and writes the map
  // last.
  Status st = test ? m.WriteFile(extraIPsFile(), extraIPsJSON(next), 0644) : applyExtraIPs(m, stored, next);
  if (!st) return std::unexpected(st.error());
  return ExtraReply{true, list};
}

}  // namespace panel::system

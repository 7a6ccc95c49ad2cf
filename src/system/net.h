#pragma once
// The machine's network addresses: net.list shows the interfaces with their
// addresses, net.extra replaces the extra addresses the panel manages on one
// interface. Extra addresses are set at once and survive a reboot through a
// systemd-networkd drop-in where networkd configures the interface, and
// through a oneshot unit of the panel otherwise.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/machine.h"
#include "core/error.h"
#include "core/json.h"
#include "system/net_records.h"

namespace panel::system {

// Interface name -> its extra addresses (normalised, in the user's order).
using ExtraIPs = std::map<std::string, std::vector<std::string>>;

struct NetIP {
  std::string CIDR;
  bool V6 = false;
  std::string Scope;
  bool Managed = false;
  bool Main = false;
  template <class V>
  void json(V& v) {
    v("cidr", CIDR);
    v("v6", V6);
    v("scope", Scope);
    v("managed", Managed);
    v("main", Main);
  }
  bool operator==(const NetIP&) const = default;
};

struct NetIface {
  std::string Name;
  std::string MAC;
  bool Up = false;
  std::vector<NetIP> Addrs;  // null when empty
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("mac", MAC);
    v("up", Up);
    v("addrs", Addrs, json::kNullEmpty);
  }
};

// One interface as "ip -j addr" reports it.
struct IPLink {
  std::string Name;
  std::string MAC;  // lower-case byte pairs, "" when the link has none
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Addrs;  // "address/prefix" in the system's order
};

// Reads the output of "ip -j addr"; anything unreadable is skipped.
std::vector<IPLink> parseIPJSON(std::string_view text);

// What an address with prefix is; nullopt when it does not parse.
struct AddrClass {
  std::string Canonical;  // canonical address "/" prefix
  bool V6 = false;
  bool LinkLocal = false;
  bool Private = false;
};
std::optional<AddrClass> classifyCIDR(std::string_view cidr);

// The interfaces net.list shows, with main and managed marks.
std::vector<NetIface> buildNetList(const std::vector<IPLink>& links, const ExtraIPs& extra);
// The test-mode interface, with the stored extra addresses of "eth0".
std::vector<NetIface> sampleNetList(const ExtraIPs& extra);

// Whether a .network file's Name= lines name the interface exactly.
bool networkNames(std::string_view content, std::string_view iface);
// The base name of the .network file that configures iface, searched in the
// given directories in order (files in name order); "" when none does.
std::string networkdFileIn(agent::Machine& m, const std::vector<std::string>& dirs, std::string_view iface);

std::string dropInText(const std::vector<std::string>& addrs);
// One "ExecStart=" line per (address, interface), in the order given.
std::string fallbackUnitText(const std::vector<std::pair<std::string, std::string>>& addrs);

// The form checks of net.extra that need no machine: interface name, count.
Status checkIfaceName(std::string_view name);

// The store of extra addresses.
std::string extraIPsFile();
ExtraIPs loadExtraIPs(agent::Machine& m);
std::string extraIPsJSON(const ExtraIPs& m);

// The reply of net.extra.
struct ExtraReply {
  bool Ok = true;
  std::vector<std::string> Addrs;  // null when emptied
  template <class V>
  void json(V& v) {
    v("ok", Ok);
    v("addrs", Addrs, json::kNullEmpty);
  }
};

// The reply of net.list.
struct NetListReply {
  std::vector<NetIface> Ifaces;
  bool Networkd = false;
  template <class V>
  void json(V& v) {
    v("ifaces", Ifaces);
    v("networkd", Networkd);
  }
};

// The interfaces of the machine from "ip -j addr" (no filtering).
std::vector<IPLink> machineLinks(agent::Machine& m);

// The actions net.list and net.extra on machine m. In test mode net.list
// shows the sample interface and net.extra only keeps the stored map.
Result<NetListReply> netList(agent::Machine& m, bool test);
Result<ExtraReply> netExtra(agent::Machine& m, bool test, std::string_view params);


}  // namespace panel::system

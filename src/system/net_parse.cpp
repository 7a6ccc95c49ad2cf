// Pure steps of the network address actions.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/goutil.h"
#include "system/net.h"

namespace panel::system {

namespace {

namespace bj = boost::json;

// Returns "" both when the key is missing and when its value is not a string, so callers cannot
// tell the two apart.
std::string str(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// "de:8e:50:e8:48:72": byte pairs joined by ":" (links without a hardware
// address, such as tunnels, report an IP address or nothing here).
bool looksLikeMAC(std::string_view s) {
  // n byte pairs take 3n-1 characters, e.g. 6 pairs give 17, and 17 % 3 == 2. Positions 2, 5, 8, …
  // must be ':' and every other position a hex digit.
  if (s.empty() || s.size() % 3 != 2) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Expects a top-level JSON array of link objects. A parse error or any other top-level value gives
// an empty list. Entries that are not objects or lack a string "ifname" are skipped. "address" is
// lower-cased and kept only if it looks like a MAC. Up and Loopback come only from an array-valued
// "flags", and link_type "loopback" also sets Loopback. Each addr_info entry needs a non-empty
// "local" and an integer "prefixlen" to become "local/prefixlen"; link-local addresses stay in the
// list.
std::vector<IPLink> parseIPJSON(std::string_view text) {
  std::vector<IPLink> out;
  bj::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    IPLink l;
    l.Name = str(o, "ifname");
    if (l.Name.empty()) continue;
    std::string mac = go::ToLower(str(o, "address"));
    if (looksLikeMAC(mac)) l.MAC = mac;
    if (auto it = o.find("flags"); it != o.end() && it->value().is_array()) {
      for (const auto& f : it->value().get_array()) {
        if (!f.is_string()) continue;
        if (f.get_string() == "UP") l.Up = true;
        if (f.get_string() == "LOOPBACK") l.Loopback = true;
      }
    }
    if (str(o, "link_type") == "loopback") l.Loopback = true;
    if (auto it = o.find("addr_info"); it != o.end() && it->value().is_array()) {
      for (const auto& a : it->value().get_array()) {
        if (!a.is_object()) continue;
        const auto& ao = a.get_object();
        std::string local = str(ao, "local");
        auto pl = ao.find("prefixlen");
        if (local.empty() || pl == ao.end() || !pl->value().is_int64()) continue;
        l.Addrs.push_back(local + "/" + std::to_string(pl->value().get_int64()));
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The prefix must be 1 to 3 digits, which refuses "", "-1" and signs, and keeps std::stoi from
// overflowing. The address is tried as IPv4, then IPv6, so a zone suffix like "%eth0" fails.
// Canonical is inet_ntop's text with the prefix, keeping the host bits, e.g.
// "2001:DB8:0:0:0:0:0:1/128" becomes "2001:db8::1/128". IPv4 private covers 10/8, 172.16/12 (the
// top nibble of b[1] equals 1, i.e. 16–31) and 192.168/16, and link-local covers 169.254/16. IPv6
// private covers fc00::/7 and link-local fe80::/10.
std::optional<AddrClass> classifyCIDR(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(cidr.substr(0, slash));
  std::string_view bits = cidr.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int prefix = std::stoi(std::string(bits));
  std::array<unsigned char, 16> b{};
  AddrClass c;
  bool v4 = inet_pton(AF_INET, addr.c_str(), b.data()) == 1;
  if (!v4) {
    if (inet_pton(AF_INET6, addr.c_str(), b.data()) != 1) return std::nullopt;
    // Ten zero bytes then ff ff: the ::ffff:0:0/96 prefix of IPv4-mapped IPv6 addresses.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), mapped, 12) == 0) {
      // An IPv4-mapped address is an IPv4 address.
      std::memmove(b.data(), b.data() + 12, 4);
      v4 = true;
    }
  }
  // A plain IPv4 text has no ':', so this is true only for an IPv4 address written in IPv6 form.
  bool mappedV4 = v4 && addr.find(':') != std::string::npos;
  // A mapped address keeps the IPv6 limit of 128 here, because its prefix still counts the 96
  // mapping bits.
  if (prefix > (v4 && !mappedV4 ? 32 : 128)) return std::nullopt;
  if (mappedV4) {
    if (prefix < 96) return std::nullopt;
    prefix -= 96;
  }
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, b.data(), text, sizeof text)) return std::nullopt;
  c.Canonical = std::string(text) + "/" + std::to_string(prefix);
  c.V6 = !v4;
  if (v4) {
    c.LinkLocal = b[0] == 169 && b[1] == 254;
    c.Private = b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  } else {
    c.LinkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    c.Private = (b[0] & 0xfe) == 0xfc;
  }
  return c;
}

namespace {

// Hides loopback links and links whose names start with docker, veth or br-.
bool excluded(const IPLink& l) {
  return l.Loopback || l.Name.starts_with("docker") || l.Name.starts_with("veth") || l.Name.starts_with("br-");
}

// Every address that is not private is labelled "öffentlich", including addresses outside the
// private ranges that are not globally routable.
std::string scopeText(const AddrClass& c) { return c.Private ? "privat" : "öffentlich"; }

// Main marks: the first unmanaged IPv4 and the first unmanaged IPv6 address.
void markMain(std::vector<NetIP>& addrs) {
  // Keeps one flag per family. `seen` is bound to the flag of the address's family, and `a.Main =
  // seen = true` sets both at once, so only the first unmanaged address of each family is marked.
  bool v4 = false, v6 = false;
  for (auto& a : addrs) {
    if (a.Managed) continue;
    bool& seen = a.V6 ? v6 : v4;
    if (!seen) a.Main = seen = true;
  }
}

}  // namespace

// Keeps link order and address order. Addresses that fail classifyCIDR or are link-local are
// dropped. An address is Managed when its canonical text appears exactly in the stored list for
// that interface name, so the stored entries must be canonical to match. markMain runs after
// Managed is set, so a stored address never becomes main.
std::vector<NetIface> buildNetList(const std::vector<IPLink>& links, const ExtraIPs& extra) {
  std::vector<NetIface> out;
  for (const auto& l : links) {
    if (excluded(l)) continue;
    NetIface n{l.Name, l.MAC, l.Up, {}};
    const std::vector<std::string>* managed = nullptr;
    if (auto it = extra.find(l.Name); it != extra.end()) managed = &it->second;
    for (const auto& a : l.Addrs) {
      auto c = classifyCIDR(a);
      if (!c || c->LinkLocal) continue;
      bool isManaged = managed && std::find(managed->begin(), managed->end(), c->Canonical) != managed->end();
      n.Addrs.push_back({c->Canonical, c->V6, scopeText(*c), isManaged, false});
    }
    markMain(n.Addrs);
    out.push_back(std::move(n));
  }
  return out;
}

// A fixed eth0 with two main addresses. Stored extras for eth0 are appended as managed, non-main
// and "öffentlich", keeping their stored text. V6 comes from classifyCIDR, or from the presence of
// ':' when the text fails to parse. Stored entries for other interfaces are ignored.
std::vector<NetIface> sampleNetList(const ExtraIPs& extra) {
  NetIface n{"eth0", "02:00:5e:10:00:01", true, {}};
  n.Addrs.push_back({"198.51.100.10/32", false, "öffentlich", false, true});
  n.Addrs.push_back({"2001:db8:10::1/80", true, "öffentlich", false, true});
  if (auto it = extra.find("eth0"); it != extra.end()) {
    for (const auto& a : it->second) {
      auto c = classifyCIDR(a);
      n.Addrs.push_back({a, c ? c->V6 : a.find(':') != std::string::npos, "öffentlich", true, false});
    }
  }
  return {n};
}

// Ignores sections: any line whose trimmed key is exactly "Name" counts. Its value is split on
// whitespace and compared word by word without globbing, so "eth*" and "eth00" do not match
// "eth0", and "# Name" is a different key.
bool networkNames(std::string_view content, std::string_view iface) {
  for (const auto& raw : go::Split(content, "\n")) {
    std::string_view line = go::TrimSpace(raw);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (go::TrimSpace(line.substr(0, eq)) != "Name") continue;
    for (const auto& f : go::Fields(line.substr(eq + 1))) {
      if (f == iface) return true;
    }
  }
  return false;
}

// One Address= line per entry, in the given order; an empty list yields only the comment and the
// [Network] header.
std::string dropInText(const std::vector<std::string>& addrs) {
  std::string s = "# verwaltet vom Panel – zusätzliche IP-Adressen\n[Network]\n";
  for (const auto& a : addrs) s += "Address=" + a + "\n";
  return s;
}

// A oneshot unit that stays active after exit and is ordered after network-online.target. Each
// (address, interface) pair becomes one ExecStart line using "ip addr replace", which does not
// fail when the address is already present.
std::string fallbackUnitText(const std::vector<std::pair<std::string, std::string>>& addrs) {
  std::string s =
      "[Unit]\nDescription=Zusätzliche IP-Adressen (verwaltet vom Panel)\nAfter=network-online.target\n"
      "Wants=network-online.target\n\n[Service]\nType=oneshot\nRemainAfterExit=yes\n";
  for (const auto& [addr, iface] : addrs) s += "ExecStart=/sbin/ip addr replace " + addr + " dev " + iface + "\n";
  s += "\n[Install]\nWantedBy=multi-user.target\n";
  return s;
}

// Allows 1 to 15 characters (IFNAMSIZ is 16 including the terminator) from ASCII letters, digits,
// '.', '_' and '-', and refuses "lo". The '/' character, whitespace and non-ASCII bytes all fail.
// Success is an empty Status.
Status checkIfaceName(std::string_view name) {
  // "." and ".." would name /sys/class/net itself or its parent.
  bool ok = !name.empty() && name.size() <= 15 && name != "lo" && name != "." && name != ".." &&
            std::all_of(name.begin(), name.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
            });
  if (!ok) return Fail("ungültige Schnittstelle");
  return {};
}

}  // namespace panel::system

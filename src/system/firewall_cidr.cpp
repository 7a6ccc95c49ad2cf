// Address normalisation for firewall rules and extra addresses.
#include "system/firewall.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/goutil.h"

namespace panel::system {

namespace {

struct addr {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // IPv4 in b[0..3]
};

bool isMapped(const std::array<uint8_t, 16>& b) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), prefix, 12) == 0;
}

// A bare address; IPv4-mapped IPv6 addresses become IPv4. *mapped tells
// whether that happened. Zones are not accepted.
std::optional<addr> parseAddr(const std::string& s, bool* mapped) {
  addr a;
  *mapped = false;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (s.find(':') == std::string::npos || inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  if (isMapped(a.b)) {
    std::memmove(a.b.data(), a.b.data() + 12, 4);
    std::memset(a.b.data() + 4, 0, 12);
    a.v4 = true;
    *mapped = true;
  }
  return a;
}

// Canonical text: dotted decimal, or RFC 5952 (lower case, the longest run of
// two or more zero groups shortened to "::", the first on a tie).
std::string format(const addr& a) {
  if (a.v4) return fmt::format("{}.{}.{}.{}", a.b[0], a.b[1], a.b[2], a.b[3]);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(a.b[2 * i] << 8 | a.b[2 * i + 1]);
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

// Addresses that can never describe a remote peer of this machine.
bool unusable(const addr& a) {
  const auto& b = a.b;
  if (a.v4) {
    if (b[0] == 127) return true;                                     // loopback
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
    if (b[0] >= 224 && b[0] <= 239) return true;                      // multicast
    if (b[0] == 169 && b[1] == 254) return true;                      // link-local
    return false;
  }
  static constexpr std::array<uint8_t, 16> zero{};
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  if (b == zero || b == one) return true;                 // unspecified, loopback
  if (b[0] == 0xff) return true;                          // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local
  return false;
}

}  // namespace

Result<std::string> NormalizeCIDR(std::string_view text) {
  std::string s(go::TrimSpace(text));
  bool mapped = false;
  if (s.find('/') == std::string::npos) {
    auto a = parseAddr(s, &mapped);
    if (!a) return Failf("{} ist keine IP-Adresse", go::Quote(s));
    s = format(*a) + (a->v4 ? "/32" : "/128");
  }

  size_t slash = s.find('/');
  std::string addrText = s.substr(0, slash);
  std::string_view bitsText = std::string_view(s).substr(slash + 1);
  auto a = parseAddr(addrText, &mapped);
  int bits = -1;
  if (!bitsText.empty() && bitsText.size() <= 3 && bitsText.find_first_not_of("0123456789") == std::string::npos) {
    bits = std::stoi(std::string(bitsText));
  }
  if (!a || bits < 0 || bits > (a->v4 && !mapped ? 32 : 128)) {
    return Failf("{} ist keine gültige Adresse mit Präfix", go::Quote(s));
  }
  if (mapped) {
    // An IPv4-mapped network is an IPv4 network: its prefix counts from the
    // 97th bit. A shorter prefix spans addresses that are not IPv4 at all.
    if (bits < 96) return Failf("{} kann nicht als Adresse verwendet werden", s);
    bits -= 96;
  }
  if (unusable(*a) || (a->v4 && bits < 8) || (!a->v4 && bits < 48)) {
    return Failf("{} kann nicht als Adresse verwendet werden", s);
  }
  return fmt::format("{}/{}", format(*a), bits);
}

}  // namespace panel::system

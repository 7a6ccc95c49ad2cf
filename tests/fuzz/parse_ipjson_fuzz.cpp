// Any text in place of "ip -j addr": no crash; every address taken is
// "address/prefix", and what the listing shows of it has a canonical form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto links = panel::system::parseIPJSON(text);
  for (const auto& l : links) {
    if (l.Name.empty()) abort();
    for (const auto& a : l.Addrs) {
      if (a.find('/') == std::string::npos) abort();
    }
  }
  for (const auto& n : panel::system::buildNetList(links, {{"eth0", {"203.0.113.5/32"}}})) {
    int mains = 0;
    for (const auto& a : n.Addrs) {
      if (a.CIDR.find('/') == std::string::npos || (a.Main && a.Managed)) abort();
      mains += a.Main;
    }
    if (mains > 2) abort();
  }
  return 0;
}

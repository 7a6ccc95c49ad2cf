// Any text in place of ufw's rule list: no crash, every rule found has its
// action, and no "(v6)" marker survives in its columns.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = panel::system::parseUFW(text);
  for (const auto& r : list.Rules) {
    if (r.Action.empty() || r.Num < 0) abort();
    if (r.To.find("(v6)") != std::string::npos || r.From.find("(v6)") != std::string::npos) abort();
  }
  panel::system::markGuards(list.Rules, {{"22/tcp", "SSH"}, {"9443/tcp", "Panel"}});
  return 0;
}

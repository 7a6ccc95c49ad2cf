// Any text in place of apt's list of upgradable packages: no crash, and every
// package found has a name without its suite and a target version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/apt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& p : panel::system::parseUpgradable(text)) {
    if (p.Name.find('/') != std::string::npos || p.To.empty() || p.From.empty()) abort();
  }
  return 0;
}

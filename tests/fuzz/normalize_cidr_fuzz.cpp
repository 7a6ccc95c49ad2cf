// Any text as a rule's source address: no crash, and a normalised result is
// a fixed point (normalising it again gives the same text).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "system/firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = panel::system::NormalizeCIDR(text);
  if (!r) return 0;
  auto again = panel::system::NormalizeCIDR(*r);
  if (!again || *again != *r) abort();
  return 0;
}

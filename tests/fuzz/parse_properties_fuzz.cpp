// Any bytes in place of a server's "server.properties": no crash, the file
// renders back byte for byte, and every key set to its own value reads back
// as that value (the writer's escaping matches the reader).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "game/agent/properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = panel::game::agent::PropFile::Parse(text);
  if (f.Render() != text) abort();
  auto entries = f.Entries();
  for (const auto& [k, v] : entries) f.Set(k, v);
  f.Set("fuzz-new", std::string(text.substr(0, 64)));
  auto g = panel::game::agent::PropFile::Parse(f.Render());
  for (const auto& [k, v] : entries) {
    if (k != "fuzz-new" && g.Get(k) != v) abort();
  }
  return 0;
}

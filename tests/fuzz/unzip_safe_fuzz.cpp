// Any bytes as a vendor image: no crash, and nothing is ever created outside
// the target folder, whatever names, types and sizes the archive claims.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "game/agent/unzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    char t[] = "/tmp/unzip-fuzz-XXXXXX";
    return std::string(::mkdtemp(t));
  }();
  const std::string box = root + "/box", target = box + "/in/target", zip = root + "/image.zip";
  fs::remove_all(box);
  fs::create_directories(target);
  std::ofstream(zip, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)panel::game::agent::unzipSafeLimited(zip, target, 1 << 20);
  // Only the target may have grown: its parents hold nothing else.
  for (const auto& dir : {box, box + "/in"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (!(dir == box && n == "in") && !(dir == box + "/in" && n == "target")) abort();
    }
  }
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) abort();  // link entries are never made
  }
  return 0;
}

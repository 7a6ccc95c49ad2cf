// Any bytes as an update package, in two ways: as the archive itself (the
// signature check stops it, but everything before must hold up), and as a
// manifest that the test key signs, so that the decoding, the path checks
// and the file sums behind the signature are reached too. Never a crash, and
// an accepted package only lists safe paths.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "update/package.h"
#include "update/packer.h"

using namespace panel::update;

namespace {
const pack::KeyPair& key() {
  static pack::KeyPair k = *pack::GenerateKey();
  return k;
}
std::string path() {
  static std::string p = "/tmp/inspect-fuzz-" + std::to_string(getpid()) + ".zip";
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << body;
  } else {
    auto sig = pack::SignMessage(key().private_pem, body);
    if (!sig) abort();
    std::vector<pack::Entry> es{{"manifest.json", body},
                                {"manifest.sig", *sig},
                                {"payload/bin/redazedivu-amd64", "x"},
                                {"payload/a/b", ""}};
    if (!pack::WriteZip(path(), es)) abort();
  }
  auto m = InspectWith(path(), key().public_b64);
  if (m) {
    for (const auto& f : m->Files)
      if (!SafeRelPath(f.Path) || f.SHA256.size() != 64) abort();
    (void)CheckLevel(*m, 17);
  }
  return 0;
}

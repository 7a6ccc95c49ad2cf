/*
 * Holds the product kind and default port in function-local statics that SetProduct overwrites,
 * and builds the version line and build-setting texts from build-time constants.
 */
#include "core/identity.h"

#include <fmt/format.h>

namespace panel {
namespace {
std::string& kind() {
  static std::string k = "hosting";
  return k;
}
std::string& port() {
  static std::string p = "8443";
  return p;
}
}  // namespace

const std::string& ProductKind() { return kind(); }
const std::string& DefaultPort() { return port(); }
// Both values are replaced together; ProductKind and DefaultPort return references to these
// statics and so reflect the latest call.
void SetProduct(std::string k, std::string p) {
  kind() = std::move(k);
  port() = std::move(p);
}

std::string VersionLine() { return fmt::format("{} {} (Stand {})", DisplayName, Version, BuildLevel); }

const char* BuildVendorURL() { return PANEL_BUILD_VENDOR_URL; }
const char* BuildContact() { return PANEL_BUILD_CONTACT; }

}  // namespace panel

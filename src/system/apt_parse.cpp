// Reading apt's list of upgradable packages.
#include "core/goutil.h"
#include "system/apt.h"

namespace panel::system {

namespace {
// A longer line ends the reading: apt never writes one, so whatever follows
// is not a package list.
constexpr size_t kMaxLine = 64 * 1024;
}  // namespace

std::vector<Package> parseUpgradable(std::string_view text) {
  std::vector<Package> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (line.find("upgradable from") == std::string_view::npos) continue;
    auto f = go::Fields(line);
    if (f.size() < 6) continue;
    Package p;
    size_t slash = f[0].find('/');
    p.Name = f[0].substr(0, slash);
    std::string suites = slash == std::string::npos ? "" : f[0].substr(slash + 1);
    p.To = f[1];
    p.From = f[5];
    if (p.From.ends_with("]")) p.From.pop_back();
    // A line without a name or an installed version is not a package apt can
    // upgrade; listing it would show an empty row.
    if (p.Name.empty() || p.From.empty()) continue;
    p.Security = suites.find("security") != std::string::npos;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace panel::system

// The ports the machine needs open: SSH and the panel first (these two keep
// the machine reachable and are protected), then the product's providers.
#include "system/firewall.h"
#include "system/firewall_internal.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agent/machine.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"

namespace panel::system {

namespace {

// sshd -T only prints its configuration; a hanging sshd must not hang the
// status page forever.
constexpr std::chrono::seconds kSshdLimit{20};

std::vector<NeedProvider>& providers() {
  static std::vector<NeedProvider> list;
  return list;
}

}  // namespace

void AddNeedProvider(NeedProvider p) { providers().push_back(std::move(p)); }

int sshdPort(agent::Machine& m) {
  std::string out;
  if (!m.Query(kSshdLimit, "sshd", {"-T"}, &out)) return 22;
  for (const auto& line : go::Split(out, "\n")) {
    if (!line.starts_with("port ")) continue;
    std::string_view rest = go::TrimSpace(std::string_view(line).substr(5));
    int port = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec == std::errc() && p == rest.data() + rest.size() && !rest.empty()) return port;
  }
  return 22;
}

std::string panelPort() {
  auto hp = go::SplitHostPort(paths::Listen());
  if (!hp || hp->port.empty()) return DefaultPort();
  return hp->port;
}

std::vector<FWNeed> fwNeeds(agent::Machine& m, const std::vector<FWNeed>& extra) {
  return fwNeedsFor(sshdPort(m), extra);
}

std::vector<FWNeed> fwNeedsFor(int ssh, const std::vector<FWNeed>& extra) {
  std::vector<FWNeed> needs;
  needs.push_back({std::to_string(ssh) + "/tcp", "SSH"});
  needs.push_back({panelPort() + "/tcp", DisplayName});
  for (const auto& p : providers()) {
    auto more = p();
    needs.insert(needs.end(), more.begin(), more.end());
  }
  for (const auto& n : extra) {
    if (std::find(needs.begin(), needs.end(), n) == needs.end()) needs.push_back(n);
  }
  return needs;
}

}  // namespace panel::system

/*
 * Resolves each directory and setting from the environment on every call, falling back to built-in
 * defaults.
 */
#include "core/paths.h"

#include <cstdlib>

#include "core/goutil.h"
#include "core/identity.h"

namespace panel::paths {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

namespace {
// An empty variable counts as unset. The prefix ends in a slash, so "/etc/" and the slug join into
// one path.
std::string dirOr(const char* var, const char* prefix) {
  std::string v = Getenv(var);
  if (!v.empty()) return v;
  return std::string(prefix) + Slug;
}
}  // namespace

std::string Etc() { return dirOr("PANEL_ETC", "/etc/"); }
std::string Data() { return dirOr("PANEL_DATA", "/var/lib/"); }
std::string Log() { return dirOr("PANEL_LOG", "/var/log/"); }
std::string Run() { return dirOr("PANEL_RUN", "/run/"); }
std::string Srv() { return dirOr("PANEL_SRV", "/srv/"); }
std::string Opt() { return dirOr("PANEL_OPT", "/opt/"); }
std::string Socket() { return go::JoinPath({Run(), "agent.sock"}); }

std::string Listen() {
  std::string v = Getenv("PANEL_LISTEN");
  return v.empty() ? ":" + DefaultPort() : v;
}

std::string VendorURL() {
  std::string v = Getenv("PANEL_VENDOR_URL");
  if (v.empty()) v = BuildVendorURL();
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

bool DryRun() { return Getenv("PANEL_DRYRUN") == "1"; }
bool TestStats() { return Getenv("PANEL_TEST_STATS") == "1"; }

}  // namespace panel::paths

#pragma once
// Operating-system package updates: apt.check refreshes the package sources
// and lists the upgradable packages, apt.upgrade installs them without ever
// asking a question. Both are jobs with an AptResult; one package lock keeps
// two of them from running apt at the same time.
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs.h"
#include "core/timeutil.h"

namespace panel::system {

struct Package {
  std::string Name;
  std::string From;
  std::string To;
  bool Security = false;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("from", From);
    v("to", To);
    v("security", Security);
  }
  bool operator==(const Package&) const = default;
};

struct AptResult {
  std::vector<Package> Packages;  // [] when nothing is upgradable
  bool RebootRequired = false;
  Time Checked;
  template <class V>
  void json(V& v) {
    v("packages", Packages);
    v("reboot_required", RebootRequired);
    v("checked", Checked);
  }
};

// Reads the output of "apt list --upgradable" (warnings and heading included).
std::vector<Package> parseUpgradable(std::string_view text);

// The bodies of the two jobs, writing into the job's log.
agent::JobResult aptCheckJob(agent::Writer& w);
agent::JobResult aptUpgradeJob(agent::Writer& w);

// Registers apt.check and apt.upgrade.
void RegisterApt();

}  // namespace panel::system

#pragma once
// The records of apt.check and apt.upgrade as they travel: the agent's job
// result and the web panel's copy in its settings. Header only, on the core
// alone, so the web panel reads them without the system module.
#include <string>
#include <vector>

#include "core/json.h"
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

}  // namespace panel::system

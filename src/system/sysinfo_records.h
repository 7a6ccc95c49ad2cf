#pragma once
// The parameters of system.power and task.kill as they travel from the web
// panel to the agent. Header only, on the core alone, so the web panel sends them without
// the system module.
#include <string>

#include "core/json.h"

namespace panel::system {

// system.power: "reboot", "poweroff" or "cancel".
struct PowerParams {
  std::string Op;
  template <class V>
  void json(V& v) {
    v("op", Op);
  }
};

struct KillParams {
  int Pid = 0;
  std::string Signal;
  template <class V>
  void json(V& v) {
    v("pid", Pid);
    v("signal", Signal);
  }
};

}  // namespace panel::system

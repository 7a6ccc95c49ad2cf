#pragma once
// The agent's update actions: "panel.update" starts the installer as a
// transient systemd unit of its own (the installation restarts the agent and
// must outlive it), "panel.updatelog" hands out the update log's tail.
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/machine.h"
#include "core/error.h"
#include "core/json.h"

namespace panel::update {

inline constexpr size_t kLogTail = 20000;

struct UpdateParams {
  std::string File;
  template <class V>
  void json(V& v) {
    v("file", File);
  }
};
struct UpdateReply {
  std::string Unit;
  template <class V>
  void json(V& v) {
    v("unit", Unit);
  }
};
struct LogReply {
  std::string Log;
  template <class V>
  void json(V& v) {
    v("log", Log);
  }
};

// 1 to 120 of [A-Za-z0-9._-] followed by ".zip".
bool ValidPackageName(std::string_view name);

// panel.update: starts the installer on the package in a transient unit of
// its own (systemd-run), so it outlives the restart of both services. Test
// mode only logs the command.
Result<UpdateReply> panelUpdate(agent::Machine& m, bool test, std::string_view params);
LogReply panelUpdateLog();

// Registers both actions.
void Register();

}  // namespace panel::update

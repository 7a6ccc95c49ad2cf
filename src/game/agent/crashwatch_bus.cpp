// The agent's follower of the game units: it waits for systemd's
// PropertiesChanged signals of the game service units and looks at each
// unit that changed (its properties asked afresh, so a missed or merged
// signal costs nothing); nothing is polled. After each (re)connection every
// server unit is looked at once, which also records a crash loop that
// happened while the agent was down.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "agent/machine.h"
#include "core/log.h"
#include "game/agent/bus.h"
#include "game/agent/crashwatch.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

// Wait before connecting again after systemd went away (a daemon-reexec, a
// manager that is not up yet).
constexpr std::chrono::seconds kReconnectAfter{5};

int onChanged(sd_bus_message* m, void* ud, sd_bus_error*) {
  auto* pending = static_cast<std::set<std::string>*>(ud);
  const char* path = sd_bus_message_get_path(m);
  if (!path) return 0;
  char* name = nullptr;
  if (sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &name) <= 0 || !name) return 0;
  std::string unit(name);
  free(name);
  const std::string prefix = unitName("");
  if (unit.size() == prefix.size() + 6 + 8 && unit.starts_with(prefix) && unit.ends_with(".service")) {
    std::string id = unit.substr(prefix.size(), 6);
    if (ValidID(id)) pending->insert(id);
  }
  return 0;
}

void look(Machine& m, const std::set<std::string>& ids) {
  std::vector<std::string> units;
  for (const auto& id : ids) units.push_back(unitName(id) + ".service");
  auto props = busUnitProps(units);
  if (!props) return;
  for (const auto& id : ids) {
    auto it = props->find(unitName(id) + ".service");
    if (it == props->end()) continue;
    Journal().Observe(id, it->second, [&m, &id] { return crashLog(m, id, kCrashLoopLines); });
  }
}

void follow(Machine& m) {
  for (;;) {
    busConn bus = connectSystemd();
    if (!bus) {
      std::this_thread::sleep_for(kReconnectAfter);
      continue;
    }
    std::set<std::string> pending;
    if (sd_bus_match_signal(bus.get(), nullptr, nullptr, nullptr, "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", onChanged, &pending) < 0) {
      std::this_thread::sleep_for(kReconnectAfter);
      continue;
    }
    auto all = serverUnits(m);
    look(m, std::set<std::string>(all.begin(), all.end()));
    for (;;) {
      int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      if (!pending.empty()) {
        std::set<std::string> ids;
        ids.swap(pending);
        look(m, ids);
        continue;
      }
      r = sd_bus_wait(bus.get(), UINT64_MAX);
      if (r < 0 && r != -EINTR) break;
    }
    Logf("Verbindung zu systemd verloren; Gameserver werden nach {} s wieder verfolgt", kReconnectAfter.count());
    std::this_thread::sleep_for(kReconnectAfter);
  }
}

}  // namespace

void StartCrashWatch(bool test) {
  if (test) return;
  std::thread([] {
    Machine& m = panel::agent::Host();
    ensureDropIns(m, serverUnits(m), crashLimit(m));
    for (;;) {
      // whatever goes wrong in one round, the units are followed again
      try {
        follow(m);
      } catch (const std::exception& e) {
        Logf("Gameserver-Überwachung: interner Fehler: {}", e.what());
      }
      std::this_thread::sleep_for(kReconnectAfter);
    }
  }).detach();
}

}  // namespace panel::game::agent

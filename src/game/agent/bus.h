#pragma once
// The agent's connection to systemd: the manager's own socket, as systemctl
// uses it as root. No bus daemon is needed, and systemd sends every change
// signal of its units to each connection on that socket unasked.
#include <systemd/sd-bus.h>

#include <memory>

namespace panel::game::agent {

struct busUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using busConn = std::unique_ptr<sd_bus, busUnref>;

// A started connection to /run/systemd/private; null when it cannot be made
// (no systemd, not root).
busConn connectSystemd();

}  // namespace panel::game::agent

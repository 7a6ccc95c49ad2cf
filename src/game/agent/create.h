#pragma once
// Creation of a game server: the gs.create action with its background job,
// the gs.portfree action, the "server.properties" editor and the check that
// keeps the panel's and the SSH port from game servers.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "core/error.h"
#include "core/json.h"
#include "game/agent/records.h"
#include "system/firewall.h"

namespace panel::game::agent {

using panel::agent::Machine;

// Result of gs.create.
struct CreateResult {
  std::string Job;
  template <class V>
  void json(V& v) {
    v("job", Job);
  }
};

// Result of gs.portfree.
struct PortFreeResult {
  bool Free = false;
  template <class V>
  void json(V& v) {
    v("free", Free);
  }
};

// gs.create: decodes and validates the definition, refuses an existing
// server directory and a taken port, then starts the creation job on m
// (which must outlive the job).
Result<CreateResult> createAction(Machine& m, bool test, std::string_view params);
// Refuses the panel's own port and the SSH port for a game server.
Status checkReservedPort(int64_t port, std::string_view panelPort, int sshPort);
// gs.portfree
Result<PortFreeResult> portFreeAction(bool test, std::string_view params);

// The creation job's steps for an already validated definition; w is the
// job's log. Everything done before a failing step stays in place. Test
// mode writes the log of the steps and does nothing.
Result<CreateJobResult> createServer(Machine& m, bool test, const Spec& spec, panel::agent::Writer& w);

// Watches a freshly started server for a while; returns its crash cause
// (the status's) as soon as systemd reports it failed or restarting, "" when
// it stayed up.
std::string watchStart(Machine& m, const std::string& id);
// Tests: the length of that watch (zero restores the default).
void setStartWatchForTest(std::chrono::milliseconds d);

// "Gameserver „<name>“ installieren"
std::string createTitle(std::string_view name);

// The seven-line "server.properties" of a server without image.
std::string defaultProperties(int port, std::string_view name);
// "# EULA akzeptiert im Panel am <time>\neula=true\n"
std::string eulaText();

// Sets every line of key to key=value (CRLF becomes LF; the line is appended
// when the key is missing). Comment lines never match.
std::string setProperty(std::string_view content, std::string_view key, std::string_view value);

// True when a TCP listener on all addresses could be opened on port.
bool portFree(int port);


}  // namespace panel::game::agent

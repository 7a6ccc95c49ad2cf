#pragma once
// The definition of a game server and every name derived from its ID.
// The agent keeps no state about game servers: users, units, directories and
// the console FIFO are all found again from the six-character ID, so every
// action checks the ID against ValidID before it builds a name or path.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "game/agent/records.h"

namespace panel::game::agent {

// Checks s step by step and returns the first failure's text. Trims the name
// in place first, so callers use the trimmed name afterwards.
Status validate(Spec& s);

// "^[a-z0-9]{6}$"
bool ValidID(std::string_view id);
// "^(latest|[0-9][0-9a-z.\-]{0,30})$"
bool ValidVersion(std::string_view version);

// ---- names and paths (id must have passed ValidID) ----------------------

std::string srvRoot();      // PANEL_SRV or /srv/redazedivu, read each call
std::string serversRoot();  // srvRoot()/servers
std::string deletedRoot();  // srvRoot()/.deleted

std::string userName(std::string_view id);         // gs_<id> (user and group)
std::string serverDir(std::string_view id);              // srvRoot()/servers/<id>
std::string unitName(std::string_view id);         // redazedivu-gs-<id>
std::string socketUnitFile(std::string_view id);   // /etc/systemd/system/<unit>.socket
std::string serviceUnitFile(std::string_view id);  // /etc/systemd/system/<unit>.service
std::string fifoDir();                             // /run/redazedivu-gs
std::string fifoPath(std::string_view id);         // /run/redazedivu-gs/<id>.stdin
std::string jarPath(std::string_view id);          // <dir>/server.jar
std::string propertiesPath(std::string_view id);   // <dir>/server.properties
std::string eulaPath(std::string_view id);         // <dir>/eula.txt
// deletedRoot()/<id>-YYYYMMDD-HHMMSS in the local time of t.
std::string archivePath(std::string_view id, const Time& t);

// The Java executable: <PANEL_OPT>/java/bin/java if it exists, else "java"
// from PATH, else "/usr/bin/java" unchecked.
std::string javaBin();

}  // namespace panel::game::agent

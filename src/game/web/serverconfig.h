#pragma once
// The settings and player routes of a game server: its "server.properties"
// as a form and a raw list, and its whitelist, operators, bans and kicks.
// The agent reads and changes the files (gs.settings.*, gs.players.*); the
// panel adds the run state ("Neustart nötig") and, for a stopped server in
// online mode, asks the profile service for a player's id.
#include <functional>
#include <string>

#include "core/error.h"
#include "web/http.h"
#include "web/server.h"

namespace panel::game::web {

// The player's id (32 hexadecimal digits or the dashed form) for name, from
// the profile service; a German error when it has none or does not answer.
using ProfileLookup = std::function<Result<std::string>(const std::string& name)>;

// The profile service's base address: PANEL_PROFILE_URL without a trailing
// "/", else the game's own service.
std::string ProfileURL();
// Asks base + "/users/profiles/minecraft/" + name over https (plain http only
// to this machine, for tests), without following redirects to another
// scheme, at most 10 seconds and 64 KiB.
Result<std::string> LookupProfile(const std::string& base, const std::string& name);

// Adds GET/POST /api/game/servers/{id}/settings and
// GET/POST /api/game/servers/{id}/players (behind the session check).
void AddServerConfigRoutes(panel::web::Server& s, panel::web::Router& r, ProfileLookup lookup);

}  // namespace panel::game::web

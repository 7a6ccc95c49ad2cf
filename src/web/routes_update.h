#pragma once
// The routes of the update page: panel updates from a stored file or online,
// the update log, and the operating-system package jobs.
#include "web/http.h"

namespace panel::web {

class Server;

void AddUpdateRoutes(Server& s, Router& r);

}  // namespace panel::web

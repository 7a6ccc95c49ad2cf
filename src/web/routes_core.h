#pragma once
// The core's small routes: health, product information, activity, the
// activity feed, one agent job and the update log.
#include "web/http.h"

namespace panel::web {

class Server;

inline constexpr size_t kActivityPage = 100;  // GET /api/activity
inline constexpr size_t kFeedActions = 40;    // GET /api/activity/feed

// Adds the core's routes (login and sessions included) in route-table order.
void AddCoreRoutes(Server& s, Router& r);

}  // namespace panel::web

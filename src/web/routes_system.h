#pragma once
// The routes of the dashboard, the services and system pages, the statistics
// page and the account page.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "stats/history.h"
#include "stats/sysinfo.h"
#include "stats/top.h"
#include "web/http.h"

namespace panel::web {

class Server;

inline constexpr size_t kTopStats = 12;       // GET /api/stats/top
inline constexpr size_t kTopTasks = 100000;   // GET /api/tasks: every process

// The reply of GET /api/stats/server.
struct StatsReply {
  stats::Totals Totals;
  std::vector<stats::Point> Points;
  stats::SysInfo Now;
  template <class V>
  void json(V& v) {
    v("totals", Totals);
    v("points", Points);
    v("now", Now);
  }
};

// The reply of GET /api/stats/top and GET /api/tasks.
struct ProcsReply {
  std::vector<stats::Proc> Procs;
  template <class V>
  void json(V& v) {
    v("procs", Procs);
  }
};

// GET /api/dashboard, GET /api/services and POST /api/services/action.
void AddDashboardRoutes(Server& s, Router& r);
// The services detail, firewall, IP address, system information,
// components, time, DNS, power and process routes.
void AddSystemRoutes(Server& s, Router& r);

// The process id of a path value: plain decimal digits only, anything else
// (a sign, an overflow, text) is 0, which the agent refuses.
int64_t PidFromPath(std::string_view v);

// GET /api/stats/server and GET /api/stats/top.
void AddStatsRoutes(Server& s, Router& r);

// {"procs": the n largest processes}, measured over one second.
void WriteProcs(Response& w, size_t n);

}  // namespace panel::web

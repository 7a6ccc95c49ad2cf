// The statistics page: the resource history of one range with the live
// figures, and the largest processes.
#include "web/routes_system.h"

#include "stats/sampler.h"
#include "web/api.h"
#include "web/server.h"

namespace panel::web {

void WriteProcs(Response& w, size_t n) { WriteJSON(w, 200, ProcsReply{stats::Top(n)}); }

void AddStatsRoutes(Server& s, Router& r) {
  r.Handle("GET /api/stats/server", s.Auth([](Request& q, Response& w) {
             auto v = stats::Default().Range(q.QueryValue("range"));
             WriteJSON(w, 200, StatsReply{v.Totals, std::move(v.Points), stats::readSysInfo(stats::Source{})});
           }),
           Exec::Pool);
  r.Handle("GET /api/stats/top", s.Auth([](Request&, Response& w) { WriteProcs(w, kTopStats); }), Exec::Pool);
}

}  // namespace panel::web

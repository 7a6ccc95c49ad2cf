/*
 * Registers the panel's core API. health and info answer without a session; every other route goes
 * through s.Auth, and the remaining route groups are added by their own Add functions. The feed,
 * job and update-log handlers ask the agent and run on the pool, while handlers that only read the
 * store or build data run inline.
 */
#include "web/routes_core.h"

#include <vector>

#include "core/identity.h"
#include "core/paths.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/news.h"
#include "web/routes_account.h"
#include "web/routes_notify.h"
#include "web/routes_system.h"
#include "web/routes_update.h"
#include "web/server.h"
#include "web/support.h"

namespace panel::web {
namespace {

struct healthReply {
  bool OK = true;
  std::string Version, Level;
  template <class V>
  void json(V& v) {
    v("ok", OK);
    v("version", Version);
    v("level", Level);
  }
};

struct infoReply {
  std::string Name, Version, Level, Product, Vendor;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("version", Version);
    v("level", Level);
    v("product", Product);
    v("vendor", Vendor);
  }
};

struct feedReply {
  json::Raw Jobs;
  std::vector<store::Activity> Actions;
  template <class V>
  void json(V& v) {
    v("jobs", Jobs);
    v("actions", Actions);
  }
};

// Copies at most n entries: with n = 20 and 5 stored, min gives 5, so the copy never runs past the
// end.
std::vector<store::Activity> newestActivity(Server& s, size_t n) {
  std::vector<store::Activity> out;
  s.Store().View([&](const store::Data& d) {
    // the store keeps the newest entry first
    out.assign(d.Activity.begin(), d.Activity.begin() + std::min(n, d.Activity.size()));
  });
  return out;
}

void health(Request&, Response& w) { WriteJSON(w, 200, healthReply{true, Version, BuildLevel}); }

void info(Request&, Response& w) {
  WriteJSON(w, 200, infoReply{DisplayName, Version, BuildLevel, ProductKind(), paths::VendorURL()});
}

void feed(Server& s, Request&, Response& w) {
  // The agent is asked first, with no store lock held meanwhile.
  feedReply out;
  // A failed call or a null answer both give the browser an empty job list, "[]".
  if (!s.Agent().Call("job.list", agent::NoParams{}, out.Jobs) || out.Jobs.IsNull()) out.Jobs.text = "[]";
  out.Actions = newestActivity(s, kFeedActions);
  WriteJSON(w, 200, out);
}

// Any failure, an unreachable agent included, is 404 with the agent's text:
// to the browser the job is gone either way.
void job(Server& s, Request& r, Response& w) {
  json::Raw j;
  if (auto st = s.Agent().Call("job.get", IDParams{r.PathValue("id")}, j); !st) return WriteError(w, 404, st.error().text);
  WriteJSON(w, 200, j);
}

void updateLog(Server& s, Request&, Response& w) {
  json::Raw j;
  // On failure the text is emptied, so nothing read from a failed call is sent on.
  if (!s.Agent().Call("panel.updatelog", agent::NoParams{}, j)) j.text.clear();
  WriteJSON(w, 200, j);
}

}  // namespace

void AddCoreRoutes(Server& s, Router& r) {
  // health and info are the only routes here with no session check.
  r.Handle("GET /api/health", health, Exec::Inline);
  r.Handle("GET /api/info", info, Exec::Inline);
  AddAuthRoutes(s, r);
  r.Handle("GET /api/activity",
           s.Auth([&s](Request&, Response& w) { WriteJSON(w, 200, newestActivity(s, kActivityPage)); }),
           Exec::Inline);
  r.Handle("GET /api/activity/feed", s.Auth([&s](Request& q, Response& w) { feed(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/jobs/{id}", s.Auth([&s](Request& q, Response& w) { job(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/updates/log", s.Auth([&s](Request& q, Response& w) { updateLog(s, q, w); }), Exec::Pool);
  AddDashboardRoutes(s, r);
  AddSystemRoutes(s, r);
  AddStatsRoutes(s, r);
  AddAccountRoutes(s, r);
  AddNotifyRoutes(s, r);
  AddUpdateRoutes(s, r);
  AddNewsRoutes(s, r);
  AddSupportRoutes(s, r);
}

}  // namespace panel::web

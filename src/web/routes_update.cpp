#include "web/routes_update.h"

#include "agent/client.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "update/actions.h"
#include "update/install.h"
#include "update/package.h"
#include "web/api.h"
#include "web/server.h"
#include "web/updates.h"

namespace panel::web {

namespace {

struct updatesReply {
  std::string Version, Level, Name;
  UpdateInfo Online;
  json::Raw Apt;
  template <class V>
  void json(V& v) {
    v("version", Version);
    v("level", Level);
    v("name", Name);
    v("online", Online);
    v("apt", Apt, json::kOmitEmpty);
  }
};

struct onlineReply {
  std::string Version;
  int64_t Level = 0;
  bool More = false;
  template <class V>
  void json(V& v) {
    v("version", Version);
    v("level", Level);
    v("more", More);
  }
};

struct installReply {
  bool OK = true;
  std::string Version;
  int64_t Level = 0;
  template <class V>
  void json(V& v) {
    v("ok", OK);
    v("version", Version);
    v("level", Level);
  }
};

void writeUpdates(Server& s, Response& w) {
  updatesReply out{Version, BuildLevel, DisplayName, Updater(s).updateInfo(), {}};
  s.Store().View([&](const store::Data& d) {
    if (auto it = d.Settings.find(kAptResultKey); it != d.Settings.end()) out.Apt.text = it->second;
  });
  WriteJSON(w, 200, out);
}

void installFile(Server& s, Request& r, Response& w) {
  update::UpdateParams p;
  if (!ReadJSON(r, p)) return Fail(w, 400, kBadRequest);
  std::string name = go::Base(p.File);
  auto m = update::Inspect(go::JoinPath({update::UpdatesDir(), name}));
  if (!m) return Fail(w, 400, m.error().text);
  if (auto st = update::Check(*m); !st) return Fail(w, 400, st.error().text);
  s.LogAct(r.user, fmt::format("Panel-Update auf {} (Stand {}) gestartet", m->Version, m->Level));
  if (auto st = agent::Call("panel.update", update::UpdateParams{name}); !st) return Fail(w, 502, st.error().text);
  WriteJSON(w, 202, installReply{true, m->Version, m->Level});
}

// Starts an agent package job and follows it; when it ends, its result is
// stored and the activity logged.
void aptJob(Server& s, Request& r, Response& w, const char* action, const char* text) {
  json::Raw reply;
  if (auto st = agent::Call(action, agent::NoParams{}, reply); !st) return Fail(w, 502, st.error().text);
  agent::JobStarted j;
  if (!reply.IsNull() && json::Unmarshal(reply.text, j) && !j.Job.empty()) {
    std::string user = r.user, done = text;
    s.WatchJob(j.Job, [&s, user, done](const Job& job) {
      if (job.Status == "done") {
        (void)s.Store().Update([&](store::Data& d) -> Status {
          d.Settings[kAptResultKey] = job.Result.text;
          d.Log(user, done);
          return {};
        });
      } else {
        s.LogAct(user, "Systemupdate fehlgeschlagen: " + job.Error);
      }
    });
  }
  WriteRaw(w, 202, reply.text);
}

}  // namespace

void AddUpdateRoutes(Server& s, Router& r) {
  r.Handle("GET /api/updates", s.Auth([&s](Request&, Response& w) { writeUpdates(s, w); }), Exec::Inline);
  r.Handle("POST /api/updates/online-check", s.Auth([&s](Request&, Response& w) {
             (void)Updater(s).CheckUpdates();
             writeUpdates(s, w);
           }));
  r.Handle("POST /api/updates/online-install", s.Auth([&s](Request& q, Response& w) {
             auto started = Updater(s).installOnline(q.user);
             if (!started) return Fail(w, 400, started.error().text);
             WriteJSON(w, 202, onlineReply{started->step.Version, started->step.Level, started->more});
           }));
  r.Handle("POST /api/updates/install", s.Auth([&s](Request& q, Response& w) { installFile(s, q, w); }));
  r.Handle("POST /api/updates/apt-check", s.Auth([&s](Request& q, Response& w) {
             aptJob(s, q, w, "apt.check", "Paketquellen geprüft");
           }));
  r.Handle("POST /api/updates/apt-upgrade", s.Auth([&s](Request& q, Response& w) {
             aptJob(s, q, w, "apt.upgrade", "Systempakete aktualisiert");
           }));
}

}  // namespace panel::web

// The game-server routes of the web panel.
#include <charconv>
#include <stdexcept>

#include "core/goutil.h"
#include "core/random.h"
#include "game/static_files.h"
#include "game/web/console.h"
#include "game/web/gameweb.h"
#include "game/web/serverconfig.h"
#include "web/auth.h"
#include "web/vendor.h"

namespace panel::game::web {
namespace {

using panel::web::WriteError;
using panel::web::ReadJSON;
using panel::web::WriteJSON;
using panel::web::WriteRaw;

// The shared 404 text for every handler that looks up a server by the {id} path value.
constexpr const char* kNotFound = "Server nicht gefunden";

// Bodies the browser sends.
struct opBody {
  std::string Op;
  template <class V>
  void json(V& v) {
    v("op", Op);
  }
};
struct cmdBody {
  std::string Cmd;
  template <class V>
  void json(V& v) {
    v("cmd", Cmd);
  }
};
// The 202 reply to create pairs the agent's job ID with the ID the panel chose. The browser can
// then follow the job and later find the server.
struct createdReply {
  std::string Job, ID;
  template <class V>
  void json(V& v) {
    v("job", Job);
    v("id", ID);
  }
};
// NextPort is 0 when nextFreePort finds no free port in kFirstPort..kLastPort.
struct listReply {
  std::vector<serverView> Servers;
  int64_t NextPort = 0;
  template <class V>
  void json(V& v) {
    v("servers", Servers);
    v("next_port", NextPort);
  }
};
// Players stays nullopt, and with kOmitEmpty is left out of the JSON, unless the server is active
// and gs.players answered.
struct getReply {
  serverView Server;
  std::optional<agent::Players> Players;
  template <class V>
  void json(V& v) {
    v("server", Server);
    v("players", Players, json::kOmitEmpty);
  }
};
// The name is wrapped in typographic quotes without trimming, so a name " Welt " keeps its spaces
// inside the quotes.
std::string quoted(std::string_view name) { return "\u201e" + std::string(name) + "\u201c"; }

// Three random bytes become six lowercase hex characters. If the random source fails, this throws
// rather than returning a status.
std::string newID() {
  auto b = RandomBytes(3);
  if (!b) throw std::runtime_error("Zufallsquelle: " + b.error().text);
  return HexLower(*b);
}

}  // namespace

// Each stored server gives two entries, TCP then UDP, with a comment naming its ID. A port outside
// 1..65535, such as an unset 0, opens nothing.
std::vector<panel::system::FWNeed> firewallNeeds(Server& s) {
  std::vector<panel::system::FWNeed> out;
  s.Store().View([&](const store::Data& d) {
    for (const auto& g : d.Servers) {
      if (g.Port < 1 || g.Port > 65535) continue;
      std::string comment = "Gameserver " + g.ID;
      out.push_back({std::to_string(g.Port) + "/tcp", comment});
      out.push_back({std::to_string(g.Port) + "/udp", comment});
    }
  });
  return out;
}

// A linear scan returns the lowest port in kFirstPort..kLastPort that no record uses, checking
// every record for each candidate. It returns 0 when all are taken. In the tests, records on 25565
// and 25566 give 25567.
int64_t nextFreePort(const std::vector<store::GameServer>& servers) {
  for (int64_t p = kFirstPort; p <= kLastPort; ++p) {
    bool used = false;
    for (const auto& s : servers) used = used || s.Port == p;
    if (!used) return p;
  }
  return 0;
}

// The matching record is copied out inside the View callback. The result is nullopt when
// FindServer returns a negative index.
std::optional<store::GameServer> Handlers::record(const std::string& id) {
  std::optional<store::GameServer> out;
  s_.Store().View([&](const store::Data& d) {
    int i = d.FindServer(id);
    if (i >= 0) out = d.Servers[static_cast<size_t>(i)];
  });
  return out;
}

// Only one gs.status call is made for all IDs, and none when there are no records. Callers fall
// back to a default ServerStatus for any ID missing from the map.
std::pair<std::vector<store::GameServer>, std::map<std::string, agent::ServerStatus>> Handlers::serversWithStatus() {
  std::vector<store::GameServer> recs;
  s_.Store().View([&](const store::Data& d) { recs = d.Servers; });
  std::map<std::string, agent::ServerStatus> st;
  if (!recs.empty()) {
    agent::StatusParams p;
    for (const auto& r : recs) p.IDs.push_back(r.ID);
    // Any agent failure leaves an empty map, so listing and the dashboard still work with the
    // agent away.
    if (!s_.Agent().Call("gs.status", p, st)) st.clear();
  }
  return {std::move(recs), std::move(st)};
}

int64_t Handlers::nextPort() {
  std::vector<store::GameServer> recs;
  s_.Store().View([&](const store::Data& d) { recs = d.Servers; });
  return nextFreePort(recs);
}

// Every agent failure here is reported as 502 with the agent's text, rather than through the Op
// mapping.
void Handlers::versions(Request& r, Response& w) {
  std::vector<std::string> list;
  if (auto st = s_.Agent().Call("gs.versions", agent::VersionsParams{r.QueryValue("game")}, list); !st)
    return WriteError(w, 502, st.error().text);
  WriteJSON(w, 200, list);
}

void Handlers::list(Request&, Response& w) {
  auto [recs, st] = serversWithStatus();
  listReply out;
  // The contains check comes before operator[], so the map gains no entries. A server without a
  // status gets a default one: empty active and memory 0.
  for (const auto& r : recs) out.Servers.push_back({r, st.contains(r.ID) ? st[r.ID] : agent::ServerStatus{}});
  out.NextPort = nextFreePort(recs);
  WriteJSON(w, 200, out);
}

void Handlers::create(Request& r, Response& w) {
  Spec spec;
  if (auto st = ReadJSON(r, spec); !st) return WriteError(w, 400, st.error().text);
  std::vector<store::GameServer> recs;
  s_.Store().View([&](const store::Data& d) { recs = d.Servers; });
  // Port 0 in the body means "pick one". If every port is taken it stays 0, and the agent's
  // refusal is passed back.
  if (spec.Port == 0) spec.Port = nextFreePort(recs);
  // A duplicate port is checked only against the stored records.
  for (const auto& s : recs) {
    if (s.Port == spec.Port) {
      return WriteError(w, 400, fmt::format("Port {} wird schon von einem anderen Server genutzt", spec.Port));
    }
  }
  // The ID is the panel's to choose, and the checksum comes from the vendor.
  spec.ID = d_.newID();
  // A client-sent image_sha is discarded, so the checksum can only come from the vendor's image
  // list.
  spec.ImageSHA.clear();
  if (!spec.ImageID.empty()) {
    auto img = findImage(spec.ImageID);
    if (!img) return WriteError(w, 400, "Image nicht gefunden \u2013 ist der Image-Server erreichbar?");
    // Images of game "other" fit any server type. Any other game must match spec.Game exactly.
    if (img->Game != "other" && img->Game != spec.Game) {
      return WriteError(w, 400, "Das Image ist für " + img->GameName + " \u2013 bitte den passenden Server-Typ wählen");
    }
    spec.ImageSHA = img->SHA256;
  }
  // A version no installed Java can run is refused here, before anything is
  // made, unless the fitting runtime is to be installed with it. Without an
  // answer the creation job checks again.
  if (!spec.InstallJava) {
    JavaFit fit;
    // A failed fit call lets creation proceed. A positive Install is the Java major the error
    // message offers to install.
    if (s_.Agent().Call("gs.java.fit", agent::JavaFitParams{spec.Game, spec.Version}, fit) && fit.Install > 0) {
      return WriteError(w, 400,
                  fmt::format("Für Minecraft {} ist kein passendes Java installiert (gebraucht: Java {}). Java {} "
                              "kann beim Erstellen mit installiert werden.",
                              fit.Version, fit.Need, fit.Install));
    }
  }
  JobStarted job;
  // Agent rejections, for example an invalid RAM size or port, are returned as 400 with the
  // agent's text, and nothing is watched.
  if (auto st = s_.Agent().Call("gs.create", spec, job); !st) return WriteError(w, 400, st.error().text);
  // The callback gets a snapshot of the untrimmed name, the user, the port and the RAM, because
  // the store record is only written when the job ends.
  created c{spec.ID, spec.Name, spec.Game, panel::web::CurrentUser(r), spec.Port, spec.RAM};
  d_.watch(job.Job, [this, c](const Job& j) { createDone(c, j); });
  WriteJSON(w, 202, createdReply{job.Job, spec.ID});
}

// A record is added only when the job status is "done". A failed job just logs the job's error
// with the untrimmed name. The Update status is discarded.
void Handlers::createDone(const created& c, const Job& job) {
  (void)s_.Store().Update([&](store::Data& d) -> panel::Status {
    if (job.Status != "done") {
      d.Log(c.user, "Gameserver " + quoted(c.name) + " konnte nicht installiert werden: " + job.Error);
      return {};
    }
    agent::CreateJobResult res;
    // An empty result keeps the defaults. A result that does not unmarshal is reset to defaults,
    // so the version stays empty rather than half-filled.
    if (!job.Result.text.empty() && !json::Unmarshal(job.Result.text, res)) res = {};
    store::GameServer g;
    g.ID = c.id;
    g.Name = std::string(go::TrimSpace(c.name));
    g.Game = c.game;
    g.Version = res.Version;
    g.Port = c.port;
    g.RAM = c.ram;
    // The creation time is taken from the store's clock when the job finishes, not when the
    // request arrived.
    g.Created = d.clock();
    d.Servers.push_back(g);
    std::string text = fmt::format("Gameserver {} ({} {}, Port {}) angelegt", quoted(c.name), c.game, res.Version,
                                   c.port);
    // A server that did not stay up keeps its record so it can be fixed or
    // deleted, but the entry says that it does not run.
    if (!res.Crash.empty()) text += " \u2013 läuft aber nicht: " + res.Crash;
    d.Log(c.user, text);
    return {};
  });
}

void Handlers::get(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  std::map<std::string, agent::ServerStatus> st;
  // A failed status call falls back to a default status. With that status, players are not
  // fetched.
  if (!s_.Agent().Call("gs.status", agent::StatusParams{{rec->ID}}, st)) st.clear();
  getReply out{{*rec, st.contains(rec->ID) ? st[rec->ID] : agent::ServerStatus{}}, std::nullopt};
  if (out.Server.status.Active == "active") {
    agent::Players p;
    // A failed gs.players call leaves Players unset, so the reply simply has no players field.
    if (s_.Agent().Call("gs.players", IDParams{rec->ID}, p)) out.Players = p;
  }
  WriteJSON(w, 200, out);
}

void Handlers::action(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  opBody b;
  if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
  // The op is not checked here. The agent decides which ops it accepts, and its error becomes a
  // 400.
  if (auto st = s_.Agent().Call("gs.action", agent::ActionParams{rec->ID, b.Op}); !st) {
    return WriteError(w, 400, st.error().text);
  }
  // Any op other than start or stop gets the restart verb. This line is only reached after the
  // agent has accepted the op.
  const char* verb = b.Op == "start" ? "gestartet" : b.Op == "stop" ? "gestoppt" : "neu gestartet";
  s_.LogAct(panel::web::CurrentUser(r), "Gameserver " + quoted(rec->Name) + " " + verb);
  WriteJSON(w, 200, OkReply{});
}

void Handlers::command(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  cmdBody b;
  if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
  // Commands leave no activity entry; only the agent's answer decides success.
  if (auto st = s_.Agent().Call("gs.command", agent::CommandParams{rec->ID, b.Cmd}); !st) {
    return WriteError(w, 400, st.error().text);
  }
  WriteJSON(w, 200, OkReply{});
}

void Handlers::log(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  std::string q = r.QueryValue("lines");
  int64_t lines = 0;
  auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), lines);
  // The value must parse completely as an integer. "abc", "5x" or a missing value all become 0.
  if (ec != std::errc() || p != q.data() + q.size()) lines = 0;
  std::string data;
  if (auto st = s_.Agent().CallRaw("gs.log", json::Marshal(agent::LogParams{rec->ID, lines}), &data); !st) {
    return WriteError(w, 502, st.error().text);
  }
  WriteRaw(w, 200, std::move(data));
}

void Handlers::del(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  std::string data;
  // The agent removes the files first. The store record is erased only after it succeeds, so a
  // failed delete keeps the record.
  if (auto st = s_.Agent().CallRaw("gs.delete", json::Marshal(agent::DeleteParams{rec->ID, rec->Port}), &data); !st) {
    return WriteError(w, 400, st.error().text);
  }
  const std::string user = panel::web::CurrentUser(r);
  (void)s_.Store().Update([&](store::Data& d) -> panel::Status {
    // The index is looked up again inside the update instead of reusing the earlier copy, and
    // nothing is erased if the record has gone.
    int i = d.FindServer(rec->ID);
    if (i >= 0) d.Servers.erase(d.Servers.begin() + i);
    d.Log(user, "Gameserver " + quoted(rec->Name) + " gelöscht (Dateien archiviert)");
    return {};
  });
  // The agent's raw answer is returned to the browser unchanged.
  WriteRaw(w, 200, std::move(data));
}

// The total counts every record. Only Active == "active" counts as running, so "activating" does
// not. Crash loops come from the status Loop field. When the agent is away, running is 0 and
// crashloops is empty.
void Handlers::dashboard(boost::json::object& out) {
  auto [recs, st] = serversWithStatus();
  int64_t running = 0;
  boost::json::array loops;  // servers standing still after a crash loop
  for (const auto& r : recs) {
    auto it = st.find(r.ID);
    if (it != st.end() && it->second.Active == "active") ++running;
    if (it != st.end() && it->second.Loop) {
      loops.push_back(boost::json::object{
          {"id", r.ID}, {"name", r.Name}, {"cause", it->second.Loop->Cause}, {"time", it->second.Loop->Time}});
    }
  }
  out["game"] = boost::json::object{{"total", static_cast<int64_t>(recs.size())},
                                    {"running", running},
                                    {"backups", backupFigures(recs)},
                                    {"crashloops", std::move(loops)}};
}

Deps RealDeps(Server& s) {
  Deps d;
  // The lambda captures the Server by reference, so s must outlive every watched job.
  d.watch = [&s](const std::string& job, std::function<void(const Job&)> done) { s.WatchJob(job, std::move(done)); };
  d.images = fetchImages;
  d.picture = fetchPicture;
  d.newID = newID;
  return d;
}

void AddRoutes(Server& s, Router& r, Deps d) {
  // One handler record for the life of the process, shared by every request.
  AddFileRoutes(s, r, d);
  auto* hh = new Handlers(s, std::move(d));
  // The registered wrapper holds hh and fn by value. Each route goes through s.Auth and runs on
  // the pool executor.
  auto route = [&](const char* pattern, void (Handlers::*fn)(Request&, Response&)) {
    r.Handle(pattern, s.Auth([hh, fn](Request& q, Response& w) { (hh->*fn)(q, w); }), panel::web::Exec::Pool);
  };
  route("GET /api/game/versions", &Handlers::versions);
  route("GET /api/game/images", &Handlers::images);
  route("GET /api/game/images/{id}/bild", &Handlers::imagePic);
  route("GET /api/game/servers", &Handlers::list);
  route("POST /api/game/servers", &Handlers::create);
  route("GET /api/game/servers/{id}", &Handlers::get);
  route("POST /api/game/servers/{id}/action", &Handlers::action);
  route("POST /api/game/servers/{id}/command", &Handlers::command);
  route("GET /api/game/servers/{id}/log", &Handlers::log);
  AddConsoleRoutes(s, r);
  route("DELETE /api/game/servers/{id}", &Handlers::del);
  route("GET /api/game/crashlimit", &Handlers::crashLimitGet);
  route("POST /api/game/crashlimit", &Handlers::crashLimitSet);
  route("GET /api/game/java", &Handlers::javaList);
  route("POST /api/game/java", &Handlers::javaInstall);
  route("DELETE /api/game/java/{major}", &Handlers::javaRemove);
  route("GET /api/game/java/fit", &Handlers::javaFit);
  route("GET /api/game/servers/{id}/backups", &Handlers::backupsList);
  route("POST /api/game/servers/{id}/backups", &Handlers::backupNow);
  route("POST /api/game/servers/{id}/backups/plan", &Handlers::backupPlan);
  route("GET /api/game/servers/{id}/backups/{name}", &Handlers::backupDownload);
  route("DELETE /api/game/servers/{id}/backups/{name}", &Handlers::backupDelete);
  route("POST /api/game/servers/{id}/backups/{name}/restore", &Handlers::backupRestore);
  // Config routes resolve server profiles by name from ProfileURL.
  AddServerConfigRoutes(s, r, [](const std::string& name) { return LookupProfile(ProfileURL(), name); });
}

panel::web::Product GameProduct() {
  panel::web::Product p;
  p.Routes = [](Server& s, Router& r) { AddRoutes(s, r, RealDeps(s)); };
  // Each dashboard call builds a temporary Handlers with fresh deps.
  p.Dashboard = [](Server& s, boost::json::object& out) { Handlers(s, RealDeps(s)).dashboard(out); };
  p.Static = &StaticFiles();
  p.FirewallNeeds = [](Server& s) { return firewallNeeds(s); };
  p.Loops.push_back({"events", kEventsEvery, kEventsEvery, [](Server& s) {
                       // The static is built on the first tick with that tick's Server. Events and
                       // backups each hold their own separate Handlers.
                       static Handlers* hh = new Handlers(s, RealDeps(s));
                       hh->eventsTick();
                     }});
  p.Loops.push_back({"backups", kBackupTickEvery, kBackupTickEvery,
                     [](Server& s) {
                       // The watched jobs call back into the handlers later, so it
                       // lives as long as the process (one web server per process).
                       static Handlers* hh = new Handlers(s, RealDeps(s));
                       hh->backupTick(s.Now());
                     }});
  return p;
}

}  // namespace panel::game::web

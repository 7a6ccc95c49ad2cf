// The settings and player routes of a game server.
#include "game/web/serverconfig.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/goutil.h"
#include "game/agent/players_records.h"
#include "game/agent/records.h"
#include "game/agent/settings_records.h"
#include "net/http.h"
#include "store/store.h"
#include "web/api.h"
#include "web/auth.h"

namespace panel::game::web {
namespace {

using panel::web::Op;
using panel::web::ReadJSON;
using panel::web::Request;
using panel::web::Response;
using panel::web::Server;
using panel::web::WriteError;
using panel::web::WriteJSON;
namespace ga = panel::game::agent;

// Error text sent with status 404 by each of the four routes when the id in the path matches no
// stored server.
constexpr const char* kNotFound = "Server nicht gefunden";
constexpr const char* kDefaultProfileURL = "https://api.mojang.com";
// Limits for one profile request: 10'000 ms is ten seconds, and 64 << 10 is 65536 bytes.
// LookupProfile treats a reply marked truncated as no answer.
constexpr long kProfileTimeoutMs = 10'000;
constexpr size_t kProfileMaxBytes = 64 << 10;
// Keys named in one activity entry; more are counted.
constexpr size_t kLoggedKeys = 8;

// Wraps s in German quotation marks for activity and error texts; quoted("Insel") gives „Insel“.
std::string quoted(std::string_view s) { return "\u201e" + std::string(s) + "\u201c"; }

// Body of a settings save. Keys in Set are written and keys in Remove are deleted. settingsSet
// refuses a body where both are empty.
struct settingsBody {
  std::vector<ga::Setting> Set;
  std::vector<std::string> Remove;
  template <class V>
  void json(V& v) {
    v("set", Set);
    v("remove", Remove);
  }
};
// Reply to a settings read. Owned lists the keys the panel manages, so the form can lock them.
// RestartNeeded can only be true while Running is true.
struct settingsReply {
  std::vector<ga::Setting> Entries;
  bool Missing = false;
  std::vector<std::string> Owned;
  bool Running = false;
  bool RestartNeeded = false;
  template <class V>
  void json(V& v) {
    v("entries", Entries);
    v("missing", Missing);
    v("owned", Owned);
    v("running", Running);
    v("restart_needed", RestartNeeded);
  }
};
// Reply to a settings save. RestartNeeded here only says whether the server was running when the
// save went through.
struct savedReply {
  bool OK = true;
  bool RestartNeeded = false;
  template <class V>
  void json(V& v) {
    v("ok", OK);
    v("restart_needed", RestartNeeded);
  }
};
// One player operation. Name or IP is used depending on Op. Level only appears in the activity
// text for "op", and only when it is above zero.
struct playerBody {
  std::string Op, Name, IP, Reason;
  int64_t Level = 0;
  template <class V>
  void json(V& v) {
    v("op", Op);
    v("name", Name);
    v("ip", IP);
    v("reason", Reason);
    v("level", Level);
  }
};
// The lists' own fields are written at the top level of the reply, next to "online", not nested
// under a key. Online stays empty for a stopped server or when reading the online players fails.
struct playersReply {
  ga::PlayerLists Lists;
  std::optional<ga::Players> Online;
  template <class V>
  void json(V& v) {
    Lists.json(v);
    v("online", Online);
  }
};
// Via is copied from the agent's reply; the tests show "console" and "file".
struct changedReply {
  bool OK = true;
  std::string Via;
  template <class V>
  void json(V& v) {
    v("ok", OK);
    v("via", Via);
  }
};
// The fields read from the profile service's JSON answer; only ID is used afterwards.
struct profileAnswer {
  std::string ID, Name;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("name", Name);
  }
};

// The activity text of a player change on server.
std::string changeText(const playerBody& b, std::string_view server) {
  const std::string on = " auf Gameserver " + quoted(server);
  // Only the ban, ban-ip and final branches append the reason, and an empty reason adds nothing.
  const std::string reason = b.Reason.empty() ? "" : " (" + b.Reason + ")";
  if (b.Op == "whitelist-add") return quoted(b.Name) + " zur Whitelist von Gameserver " + quoted(server) + " hinzugefügt";
  if (b.Op == "whitelist-remove") return quoted(b.Name) + " von der Whitelist von Gameserver " + quoted(server) + " entfernt";
  if (b.Op == "op") {
    // Level 2 gives " (Stufe 2)"; a Level of 0, as when the body has no "level", adds no suffix.
    return quoted(b.Name) + on + " zum Operator gemacht" + (b.Level > 0 ? fmt::format(" (Stufe {})", b.Level) : "");
  }
  if (b.Op == "deop") return quoted(b.Name) + on + " die Operator-Rechte entzogen";
  if (b.Op == "ban") return quoted(b.Name) + on + " gesperrt" + reason;
  if (b.Op == "pardon") return "Sperre von " + quoted(b.Name) + on + " aufgehoben";
  if (b.Op == "ban-ip") return "Adresse " + b.IP + on + " gesperrt" + reason;
  if (b.Op == "pardon-ip") return "Sperre der Adresse " + b.IP + on + " aufgehoben";
  // Every op not matched above, "kick" included, gets this text.
  return quoted(b.Name) + " von Gameserver " + quoted(server) + " geworfen" + reason;
}

// One instance serves all four routes. Those routes run on the pool and may overlap, so changed_
// sits behind mu_.
class configRoutes {
 public:
  configRoutes(Server& s, ProfileLookup lookup) : s_(s), lookup_(std::move(lookup)) {}

  void settingsGet(Request& r, Response& w) {
    auto rec = record(r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    ga::SettingsReply got;
    if (auto st = s_.Agent().Call("gs.settings.get", panel::web::IDParams{rec->ID}, got); !st) {
      return WriteError(w, st.error(), Op::Read);
    }
    settingsReply out;
    out.Entries = std::move(got.Entries);
    out.Missing = got.Missing;
    for (auto k : ga::kPanelOwnedKeys) out.Owned.emplace_back(k);
    // A failed status call yields an empty status, so the reply shows Running false and no restart
    // rather than an error.
    auto st = status(rec->ID);
    out.Running = st.Active == "active";
    // For example, a server running since 09:00 with a save at 10:00 gives true. Once it reports a
    // start after 10:00, it gives false.
    out.RestartNeeded = out.Running && changedSinceStart(rec->ID, st);
    WriteJSON(w, 200, out);
  }

  void settingsSet(Request& r, Response& w) {
    auto rec = record(r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    settingsBody b;
    if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
    // A body that only removes keys is accepted; only a body with nothing to set and nothing to
    // remove is refused, before the agent is called.
    if (b.Set.empty() && b.Remove.empty()) return WriteError(w, 400, "keine Änderung");
    // Refused here too, so the form's answer does not depend on the agent's.
    for (const auto& s : b.Set) {
      if (ga::PanelOwnedKey(s.Key)) {
        return WriteError(w, 400, s.Key + " wird vom Panel verwaltet und kann hier nicht geändert werden");
      }
    }
    if (auto st = s_.Agent().Call("gs.settings.set", ga::SettingsChange{rec->ID, b.Set, b.Remove}); !st) {
      return WriteError(w, st.error(), Op::Change);
    }
    std::vector<std::string> keys;
    for (const auto& s : b.Set) keys.push_back(s.Key);
    for (const auto& k : b.Remove) keys.push_back(k + " (entfernt)");
    std::string named;
    // At most kLoggedKeys keys are named: set keys first, then removed ones. With 10 keys, the
    // first 8 are named and " und 2 weitere" follows.
    for (size_t i = 0; i < keys.size() && i < kLoggedKeys; ++i) named += (i ? ", " : "") + keys[i];
    if (keys.size() > kLoggedKeys) named += fmt::format(" und {} weitere", keys.size() - kLoggedKeys);
    s_.LogAct(panel::web::CurrentUser(r), "Einstellungen von Gameserver " + quoted(rec->Name) + " geändert: " + named);
    // Status is asked after the save. A stopped server gets no timestamp, because its next start
    // reads the new file anyway.
    bool running = status(rec->ID).Active == "active";
    if (running) {
      std::lock_guard g(mu_);
      // A later save overwrites the time. The entry stays after a restart and is compared with the
      // reported start time in changedSinceStart.
      changed_[rec->ID] = Time::Now();
    }
    WriteJSON(w, 200, savedReply{true, running});
  }

  void playersGet(Request& r, Response& w) {
    auto rec = record(r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    playersReply out;
    if (auto st = s_.Agent().Call("gs.players.lists", panel::web::IDParams{rec->ID}, out.Lists); !st) {
      return WriteError(w, st.error(), Op::Read);
    }
    if (out.Lists.Running) {
      ga::Players p;
      // A failure here is ignored: the reply is still 200, only without "online".
      if (s_.Agent().Call("gs.players", panel::web::IDParams{rec->ID}, p)) out.Online = p;
    }
    WriteJSON(w, 200, out);
  }

  void playersChange(Request& r, Response& w) {
    auto rec = record(r.PathValue("id"));
    if (!rec) return WriteError(w, 404, kNotFound);
    playerBody b;
    if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
    // The first call carries an empty UUID. The agent either makes the change or answers
    // NeedProfile.
    ga::PlayerChange c{rec->ID, b.Op, b.Name, b.IP, b.Reason, b.Level, ""};
    ga::PlayerChangeReply rep;
    if (auto st = s_.Agent().Call("gs.players.change", c, rep); !st) return WriteError(w, st.error(), Op::Change);
    if (rep.NeedProfile) {
      // Checked again here: the name goes into the profile request's path.
      if (!ga::ValidPlayerName(b.Name)) return WriteError(w, 400, "ungültiger Spielername");
      // Errors from the lookup go back as 400 with their own text, and the agent is not called a
      // second time.
      auto id = lookup_(b.Name);
      if (!id) return WriteError(w, 400, id.error().text);
      c.UUID = *id;
      // Cleared so the second reply cannot inherit NeedProfile or Via from the first. Only Done
      // true counts as success; anything else gives 502.
      rep = {};
      if (auto st = s_.Agent().Call("gs.players.change", c, rep); !st) return WriteError(w, st.error(), Op::Change);
      if (!rep.Done) return WriteError(w, 502, "ungültige Antwort des Agenten");
    }
    // Activity is logged only after a successful change; every failure returns earlier.
    s_.LogAct(panel::web::CurrentUser(r), changeText(b, rec->Name));
    WriteJSON(w, 200, changedReply{true, rep.Via});
  }

 private:
  // Copies the matching server out of the store's view so it can be used after the callback
  // returns. The result is empty when FindServer gives a negative index.
  std::optional<store::GameServer> record(const std::string& id) {
    std::optional<store::GameServer> out;
    s_.Store().View([&](const store::Data& d) {
      int i = d.FindServer(id);
      if (i >= 0) out = d.Servers[static_cast<size_t>(i)];
    });
    return out;
  }

  // Returns an empty status when the call fails or the map lacks id. Active is then empty, so
  // callers treat the server as not running.
  ga::ServerStatus status(const std::string& id) {
    std::map<std::string, ga::ServerStatus> st;
    if (!s_.Agent().Call("gs.status", ga::StatusParams{{id}}, st)) return {};
    return st.contains(id) ? st[id] : ga::ServerStatus{};
  }

  // True when the settings were changed through the panel after the server's
  // last start (it reads them only when it starts).
  bool changedSinceStart(const std::string& id, const ga::ServerStatus& st) {
    std::lock_guard g(mu_);
    auto it = changed_.find(id);
    // No recorded save means no restart is needed. A start time that cannot be parsed counts as
    // older than the save.
    if (it == changed_.end()) return false;
    auto since = Time::Parse(st.Since);
    return !since || since->Before(it->second);
  }

  Server& s_;
  ProfileLookup lookup_;
  std::mutex mu_;  // guards changed_; held for no call
  // Server id mapped to the time of its last panel settings save while running. Nothing here ever
  // removes an entry.
  std::map<std::string, Time> changed_;
};

}  // namespace

std::string ProfileURL() {
  const char* v = std::getenv("PANEL_PROFILE_URL");
  std::string url = v && *v ? v : kDefaultProfileURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::string> LookupProfile(const std::string& base, const std::string& name) {
  std::string scheme, host;
  // https is allowed to any host and plain http only to a loopback host. Anything else fails
  // before the name is checked or any request is sent.
  if (!net::SchemeAndHost(base, &scheme, &host) || host.empty() ||
      !(scheme == "https" || (scheme == "http" && net::LoopbackHost(host)))) {
    return Fail("Die Adresse des Profildienstes ist ungültig (PANEL_PROFILE_URL, https erforderlich)");
  }
  // The name is checked because it becomes part of the URL path.
  if (!ga::ValidPlayerName(name)) return Fail("ungültiger Spielername");
  // The same text is used for every failure except an unknown player: no answer, a status other
  // than 200, a truncated body, bad JSON, or an unusable id.
  const std::string unreachable = "Der Profildienst (" + host +
                                  ") antwortet nicht. Solange der Server gestoppt ist und im Online-Modus läuft, "
                                  "braucht das Panel ihn für die Spieler-ID – bitte später erneut versuchen oder "
                                  "den Server starten.";
  net::Request q;
  q.url = base + "/users/profiles/minecraft/" + name;
  q.timeout_ms = kProfileTimeoutMs;
  q.max_bytes = kProfileMaxBytes;
  // Over https, redirects are followed only to https; over plain http, none are followed.
  q.redirects = scheme == "https" ? net::Redirects::kHttpsOnly : net::Redirects::kNone;
  q.headers = {"Accept: application/json"};
  auto rep = net::Fetch(q);
  if (!rep) return Fail(unreachable);
  if (rep->status == 204 || rep->status == 404) {
    return Failf("Den Spieler {} kennt der Profildienst nicht", quoted(name));
  }
  profileAnswer a;
  if (rep->status != 200 || rep->truncated || !json::Unmarshal(rep->body, a)) return Fail(unreachable);
  // In the tests, 32 undashed hex digits come back in the dashed 8-4-4-4-12 form.
  auto id = ga::NormalUUID(a.ID);
  if (!id) return Fail(unreachable);
  return *id;
}

void AddServerConfigRoutes(Server& s, panel::web::Router& r, ProfileLookup lookup) {
  // One handler record shared by the routes, alive as long as the router.
  auto h = std::make_shared<configRoutes>(s, std::move(lookup));
  // Captures r, s and h by reference only for the four calls below. Each handler copies h and fn,
  // so the shared record lives as long as the handlers do.
  auto route = [&](const char* pattern, void (configRoutes::*fn)(Request&, Response&)) {
    r.Handle(pattern, s.Auth([h, fn](Request& q, Response& w) { (h.get()->*fn)(q, w); }), panel::web::Exec::Pool);
  };
  route("GET /api/game/servers/{id}/settings", &configRoutes::settingsGet);
  route("POST /api/game/servers/{id}/settings", &configRoutes::settingsSet);
  route("GET /api/game/servers/{id}/players", &configRoutes::playersGet);
  route("POST /api/game/servers/{id}/players", &configRoutes::playersChange);
}

}  // namespace panel::game::web

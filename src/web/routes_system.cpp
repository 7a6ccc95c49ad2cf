// The dashboard, the services pages and the system pages: almost every route
// hands the request to one agent action and passes its answer on; the panel
// adds the figures it reads itself and records changes as activity.
#include "web/routes_system.h"

#include <charconv>

#include "core/identity.h"
#include "stats/sysinfo.h"
#include "system/apt_records.h"
#include "system/firewall_records.h"
#include "system/net_records.h"
#include "system/services_records.h"
#include "system/sysinfo_records.h"
#include "web/api.h"
#include "web/server.h"
#include "web/updates.h"

namespace panel::web {

namespace {

// ---- records of these routes (the system actions' own records come from
// system/*_records.h) -----------------------------------------------------

struct nameVersion {
  std::string Name, Version, Level;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("version", Version);
    v("level", Level);
  }
};

struct signalReq {
  std::string Signal;
  template <class V>
  void json(V& v) {
    v("signal", Signal);
  }
};

// ---- agent calls ------------------------------------------------------------

// One agent action; params is JSON text or none.
Status callAgent(Server& s, std::string_view action, const std::optional<std::string>& params, std::string* data) {
  return s.Agent().CallRaw(action, params, data);
}

// Reads a record member by member: a member of the wrong type stays at its
// zero value and the others are still read.
template <class T>
void decodeLenient(std::string_view text, T& out) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return;
  for (const auto& kv : j->as_object()) {
    boost::json::object one;
    one[kv.key()] = kv.value();
    (void)json::Decode(json::Value(std::move(one)), out);
  }
}

template <class T>
json::Value toValue(const T& v) {
  auto j = json::Parse(json::Marshal(v));
  return j ? std::move(*j) : json::Value();
}

// ---- handlers -----------------------------------------------------------------

// GET forwarding: the action without parameters; 502 on an agent error.
Handler forwardGet(Server& s, std::string action) {
  return [&s, action](Request&, Response& w) {
    std::string data;
    if (auto st = callAgent(s, action, std::nullopt, &data); !st) return WriteError(w, st.error(), Op::Read);
    WriteRaw(w, 200, std::move(data));
  };
}

// POST forwarding: the body must be a JSON object (object=true) or may be any
// JSON value; it goes to the agent as it is. 400 on an agent error; the
// activity text, when there is one, after success.
Handler forwardPost(Server& s, std::string action, std::string activity, bool object) {
  return [&s, action, activity, object](Request& r, Response& w) {
    json::Value body;
    if (!ReadJSONValue(r, body) || (object && !body.is_object())) return WriteError(w, 400, kBadRequest);
    std::string data;
    if (auto st = callAgent(s, action, json::Marshal(body), &data); !st) return WriteError(w, st.error(), Op::Change);
    if (!activity.empty()) s.LogAct(CurrentUser(r), activity);
    WriteRaw(w, 200, std::move(data));
  };
}

void dashboard(Server& s, Request&, Response& w) {
  boost::json::object rec;
  rec["sys"] = toValue(stats::readSysInfo(stats::Source{}));
  rec["panel_update"] = toValue(Updater(s).updateInfo());
  std::string services;
  if (auto st = callAgent(s, "services.list", std::nullopt, &services); !st) {
    rec["services"] = nullptr;
    rec["agent_error"] = st.error().text;
  } else {
    auto j = json::Parse(services);
    rec["services"] = j ? std::move(*j) : json::Value();
  }
  std::string apt;
  s.Store().View([&](const store::Data& d) {
    if (auto it = d.Settings.find("apt_result"); it != d.Settings.end()) apt = it->second;
  });
  if (!apt.empty()) {
    // what does not parse stays at its zero value
    system::AptResult a;
    decodeLenient(apt, a);
    rec["apt"] = toValue(a);
  }
  if (s.Product().Dashboard) s.Product().Dashboard(s, rec);
  rec["version"] = Version;
  rec["level"] = BuildLevel;
  WriteJSON(w, 200, json::Value(std::move(rec)));
}

void services(Server& s, Request&, Response& w) {
  std::string data;
  if (auto st = callAgent(s, "services.list", std::nullopt, &data); !st) return WriteError(w, st.error(), Op::Read);
  WriteJSON(w, 200, json::Raw{data});
}

void serviceAction(Server& s, Request& r, Response& w) {
  system::ServiceParams in;
  if (!ReadJSON(r, in)) return WriteError(w, 400, kBadRequest);
  if (auto st = callAgent(s, "service.action", json::Marshal(in), nullptr); !st)
    return WriteError(w, st.error(), Op::Change);
  s.LogAct(CurrentUser(r), fmt::format("Dienst {}: {}", in.Name, in.Op));
  WriteJSON(w, 200, OkReply{});
}

void serviceDetail(Server& s, Request& r, Response& w) {
  std::string data;
  // a refused name is the caller's mistake: 400 like a refused change
  if (auto st = callAgent(s, "service.detail", json::Marshal(system::ServiceNameParams{r.PathValue("name")}), &data); !st)
    return WriteError(w, st.error(), Op::Change);
  WriteRaw(w, 200, std::move(data));
}

void systemIPs(Server& s, Request& r, Response& w) {
  system::ExtraParams in;
  if (!ReadJSON(r, in)) return WriteError(w, 400, kBadRequest);
  std::string data;
  if (auto st = callAgent(s, "net.extra", json::Marshal(in), &data); !st) return WriteError(w, st.error(), Op::Change);
  s.LogAct(CurrentUser(r), "Zusätzliche IP-Adressen auf " + in.Iface + " gespeichert");
  WriteRaw(w, 200, std::move(data));
}

void systemInfo(Server& s, Request&, Response& w) {
  std::string data;
  if (auto st = callAgent(s, "system.info", std::nullopt, &data); !st) return WriteError(w, st.error(), Op::Read);
  auto j = json::Parse(data);
  if (!j || !j->is_object()) return WriteError(w, 502, "ungültige Antwort des Agenten");
  auto& obj = j->as_object();
  obj["sys"] = toValue(stats::readSysInfo(stats::Source{}));
  obj["panel"] = toValue(nameVersion{DisplayName, Version, BuildLevel});
  WriteJSON(w, 200, *j);
}

void power(Server& s, Request& r, Response& w) {
  system::PowerParams in;
  if (auto st = ReadJSON(r, in); !st) return WriteError(w, 400, st.error().text);
  std::string data;
  if (auto st = callAgent(s, "system.power", json::Marshal(in), &data); !st)
    return WriteError(w, st.error(), Op::Change);
  const char* text = in.Op == "reboot"     ? "Server-Neustart in 1 Minute angesetzt"
                     : in.Op == "poweroff" ? "Herunterfahren in 1 Minute angesetzt"
                     : in.Op == "cancel"   ? "Neustart/Herunterfahren abgebrochen"
                                           : nullptr;
  if (text) s.LogAct(CurrentUser(r), text);
  WriteJSON(w, 200, json::Raw{data});
}

void killTask(Server& s, Request& r, Response& w) {
  const int64_t pid = PidFromPath(r.PathValue("pid"));
  signalReq in;
  (void)ReadJSON(r, in);  // a missing or bad body is an empty signal
  if (auto st = callAgent(s, "task.kill", json::Marshal(system::KillParams{static_cast<int>(pid), in.Signal}), nullptr);
      !st)
    return WriteError(w, st.error(), Op::Change);
  s.LogAct(CurrentUser(r), fmt::format("Prozess {} beendet ({})", pid, in.Signal == "KILL" ? "KILL" : "TERM"));
  WriteJSON(w, 200, OkReply{});
}

// The ports the product's records need open; the agent takes the game
// servers' ports only from here.
std::vector<system::FWNeed> recordNeeds(Server& s) {
  const auto& f = s.Product().FirewallNeeds;
  return f ? f(s) : std::vector<system::FWNeed>{};
}

void firewallStatus(Server& s, Response& w) {
  std::string data;
  if (auto st = callAgent(s, "fw.status", json::Marshal(system::StatusParams{recordNeeds(s)}), &data); !st) {
    return WriteError(w, st.error(), Op::Read);
  }
  WriteRaw(w, 200, std::move(data));
}

void firewallEnable(Server& s, Request& r, Response& w) {
  system::EnableParams p;
  if (!ReadJSON(r, p)) return WriteError(w, 400, kBadRequest);
  p.Needs = recordNeeds(s);
  std::string data;
  if (auto st = callAgent(s, "fw.enable", json::Marshal(p), &data); !st) return WriteError(w, st.error(), Op::Change);
  WriteRaw(w, 200, std::move(data));
}

}  // namespace

int64_t PidFromPath(std::string_view v) {
  // Only plain digits: "-1" would address every process and a sign or a
  // blank is no process id either.
  int64_t pid = 0;
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
  if (ec != std::errc() || pid > INT32_MAX) return 0;
  return pid;
}

void AddDashboardRoutes(Server& s, Router& r) {
  r.Handle("GET /api/dashboard", s.Auth([&s](Request& q, Response& w) { dashboard(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/services", s.Auth([&s](Request& q, Response& w) { services(s, q, w); }), Exec::Pool);
  r.Handle("POST /api/services/action", s.Auth([&s](Request& q, Response& w) { serviceAction(s, q, w); }),
           Exec::Pool);
}

void AddSystemRoutes(Server& s, Router& r) {
  r.Handle("GET /api/services/{name}", s.Auth([&s](Request& q, Response& w) { serviceDetail(s, q, w); }),
           Exec::Pool);
  r.Handle("GET /api/firewall", s.Auth([&s](Request&, Response& w) { firewallStatus(s, w); }), Exec::Pool);
  r.Handle("POST /api/firewall/enable", s.Auth([&s](Request& q, Response& w) { firewallEnable(s, q, w); }),
           Exec::Pool);
  r.Handle("POST /api/firewall/rules", s.Auth(forwardPost(s, "fw.add", "Firewall-Regel hinzugefügt", true)),
           Exec::Pool);
  r.Handle("POST /api/firewall/rules/delete", s.Auth(forwardPost(s, "fw.delete", "Firewall-Regel gelöscht", true)),
           Exec::Pool);
  r.Handle("GET /api/system/ips", s.Auth(forwardGet(s, "net.list")), Exec::Pool);
  r.Handle("POST /api/system/ips", s.Auth([&s](Request& q, Response& w) { systemIPs(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/system/info", s.Auth([&s](Request& q, Response& w) { systemInfo(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/system/components", s.Auth(forwardGet(s, "system.components")), Exec::Pool);
  r.Handle("GET /api/system/timezones", s.Auth(forwardGet(s, "system.timezones")), Exec::Pool);
  r.Handle("POST /api/system/time", s.Auth(forwardPost(s, "system.time", "Systemzeit geändert", false)), Exec::Pool);
  r.Handle("POST /api/system/dns", s.Auth(forwardPost(s, "system.dns", "DNS-Server geändert", false)), Exec::Pool);
  r.Handle("POST /api/system/power", s.Auth([&s](Request& q, Response& w) { power(s, q, w); }), Exec::Pool);
  r.Handle("GET /api/tasks", s.Auth([](Request&, Response& w) { WriteProcs(w, kTopTasks); }), Exec::Pool);
  r.Handle("POST /api/tasks/{pid}/kill", s.Auth([&s](Request& q, Response& w) { killTask(s, q, w); }),
           Exec::Pool);
}

}  // namespace panel::web

// The follower of the agent's event journal (gs.events): every crash, OOM
// kill and crash loop becomes an activity entry under "system" and, for the
// kinds switched on, a notification. The reader's position (the journal's
// epoch and the last number read) is stored by the notifier in the same
// write that queues the notifications, so a restart of either process
// neither loses nor repeats one. Beside it the setting of when the agent's
// units give a crashing server up.
#include <charconv>

#include "core/log.h"
#include "game/web/gameweb.h"
#include "web/auth.h"
#include "web/notify.h"

namespace panel::game::web {
namespace {

using panel::game::agent::EventsParams;
using panel::game::agent::EventsReply;
using panel::game::agent::GameEvent;
using panel::web::WriteError;
using panel::web::Op;
using panel::web::ReadJSON;
using panel::web::WriteJSON;

panel::game::agent::EventsParams parseCursor(const std::string& c) {
  EventsParams p;
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return p;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(c.data() + slash + 1, c.data() + c.size(), n);
  if (ec != std::errc() || ptr != c.data() + c.size() || n < 0) return p;
  p.Epoch = c.substr(0, slash);
  p.After = n;
  return p;
}

}  // namespace

std::string eventActivity(const GameEvent& e, const std::string& name) {
  const std::string who = "Gameserver \u201e" + (name.empty() ? e.ID : name) + "\u201c";
  if (e.Kind == panel::game::agent::kEventCrashLoop) return who + " in Absturzschleife gestoppt: " + e.Cause;
  if (e.Kind == panel::game::agent::kEventOOM) {
    return who + " wegen Speichermangels beendet (OOM-Kill), systemd startet ihn neu";
  }
  return who + " abgestürzt (" + e.Cause + "), systemd startet ihn neu";
}

void Handlers::eventsTick() {
  EventsParams p = parseCursor(s_.Notify().Cursor(kEventsCursor));
  EventsReply r;
  if (auto st = s_.Agent().Call("gs.events", p, r); !st) return;  // the agent is away: next round
  const std::string next = r.Epoch + "/" + std::to_string(r.Last);
  if (r.Events.empty()) {
    if (next != s_.Notify().Cursor(kEventsCursor)) (void)s_.Notify().Submit({}, kEventsCursor, next);
    return;
  }
  std::map<std::string, std::string> names;
  s_.Store().View([&](const store::Data& d) {
    for (const auto& g : d.Servers) names[g.ID] = g.Name;
  });
  std::vector<panel::web::NotifyEvent> out;
  for (const auto& e : r.Events) {
    panel::web::NotifyEvent n;
    n.Kind = e.Kind;
    n.Server = names.contains(e.ID) ? names[e.ID] : "";
    n.ServerID = e.ID;
    n.Time = e.Time;
    n.Cause = e.Cause;
    n.Log = e.Log;
    out.push_back(std::move(n));
  }
  if (auto st = s_.Notify().Submit(out, kEventsCursor, next); !st) {
    Logf("Ereignisse: {}", st.error().text);
    return;  // read again next round, nothing was taken
  }
  (void)s_.Store().Update([&](store::Data& d) -> panel::Status {
    for (const auto& e : r.Events) d.Log("system", eventActivity(e, names.contains(e.ID) ? names[e.ID] : ""));
    return {};
  });
}

void Handlers::crashLimitGet(Request&, Response& w) {
  panel::game::agent::CrashLimit l;
  if (auto st = s_.Agent().Call("gs.crashlimit", panel::game::agent::CrashLimit{}, l); !st) {
    return WriteError(w, st.error(), Op::Read);
  }
  WriteJSON(w, 200, l);
}

void Handlers::crashLimitSet(Request& r, Response& w) {
  panel::game::agent::CrashLimit b, l;
  if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
  // zero would leave a member unchanged; here both are meant
  if (b.Failures == 0) b.Failures = -1;
  if (b.Minutes == 0) b.Minutes = -1;
  if (auto st = s_.Agent().Call("gs.crashlimit", b, l); !st) return WriteError(w, st.error(), Op::Change);
  s_.LogAct(panel::web::CurrentUser(r),
            fmt::format("Absturzschleife: Gameserver bleiben nach {} Fehlstarts in {} Minuten gestoppt", l.Failures,
                        l.Minutes));
  WriteJSON(w, 200, l);
}

void Handlers::notify(const std::string& kind, const std::string& id, const std::string& name, const std::string& cause) {
  panel::web::NotifyEvent e;
  e.Kind = kind;
  e.Server = name;
  e.ServerID = id;
  e.Time = s_.Now().Format();
  e.Cause = cause;
  if (auto st = s_.Notify().Submit({e}); !st) Logf("Benachrichtigung: {}", st.error().text);
}

}  // namespace panel::game::web

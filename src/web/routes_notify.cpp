// The settings page "Benachrichtigungen": the channels and events
// (secrets write-only: never sent back, an empty field keeps the stored
// one), a test message per channel and the delivery log.
#include "web/routes_notify.h"

#include <sys/statvfs.h>

#include "core/random.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/server.h"

namespace panel::web {
namespace {

// Body of POST /api/notifications/test; only the "channel" member is read, and it names the
// channel that Notify().Test sends to.
struct testReq {
  std::string Channel;
  template <class V>
  void json(V& v) {
    v("channel", Channel);
  }
};

// Reply of GET /api/notifications/log: the delivery log plus the number of events still waiting in
// the notifier's queue.
struct logReply {
  std::vector<Notifier::LogEntry> Log;
  size_t Queued = 0;
  template <class V>
  void json(V& v) {
    v("log", Log);
    v("queued", Queued);
  }
};

// Makes ids for new channels during MergeConfig: 6 random bytes give 12 lower-case hex characters;
// if the random source fails, the current Unix time in nanoseconds, as decimal text, stands in.
std::string newChannelID() {
  auto b = RandomBytes(6);
  return b ? HexLower(*b) : std::to_string(Time::Now().UnixNano());
}

void getConfig(Server& s, Response& w) { WriteJSONText(w, 200, ConfigForBrowser(s.Notify().Config())); }

// The merge runs against the stored config before anything is saved, and the activity entry is
// written only once SetConfig succeeded; the reply is the merged config as ConfigForBrowser shapes
// it.
void saveConfig(Server& s, Request& q, Response& w) {
  NotifyConfig sent;
  if (auto st = ReadJSON(q, sent); !st) return WriteError(w, st.error());
  auto merged = MergeConfig(std::move(sent), s.Notify().Config(), newChannelID);
  if (!merged) return WriteError(w, merged.error());
  if (auto st = s.Notify().SetConfig(*merged); !st) return WriteError(w, st.error());
  s.LogAct(CurrentUser(q), "Benachrichtigungen geändert");
  WriteJSONText(w, 200, ConfigForBrowser(*merged));
}

void sendTest(Server& s, Request& q, Response& w) {
  testReq t;
  if (auto st = ReadJSON(q, t); !st) return WriteError(w, st.error());
  if (auto st = s.Notify().Test(t.Channel); !st) return WriteError(w, st.error());
  WriteJSON(w, 200, OkReply{});
}

}  // namespace

// A warning with hysteresis. The cursor under kDiskFullKey is non-empty once a warning went out.
// At 92 % with an empty cursor, one disk_full event is submitted together with cursor "1". At 87 %
// nothing changes either way. At 84 % with the cursor set, an empty submit clears it so the next
// rise warns again. A negative reading returns before the cursor is read.
void DiskCheck(Server& s, const std::function<double()>& usedPercent) {
  const double used = usedPercent();
  if (used < 0) return;
  const std::string flagged = s.Notify().Cursor(kDiskFullKey);
  if (used >= kDiskFullPercent && flagged.empty()) {
    NotifyEvent e;
    e.Kind = "disk_full";
    e.Time = s.Now().Format();
    e.Cause = fmt::format("Dateisystem / zu {:.0f} % belegt", used);
    (void)s.Notify().Submit({e}, kDiskFullKey, "1");
    s.LogAct("system", "Festplatte zu " + fmt::format("{:.0f}", used) + " % belegt");
  } else if (used < kDiskClearPercent && !flagged.empty()) {
    (void)s.Notify().Submit({}, kDiskFullKey, "");
  }
}

// Example: f_blocks 1000, f_bfree 200, f_bavail 150 gives used 800 and 800 / 950 ≈ 84.2 %; the 50
// reserved blocks count neither as used nor as available.
double RootUsedPercent() {
  struct statvfs v{};
  if (::statvfs("/", &v) != 0 || v.f_blocks == 0) return -1;
  // as df counts it: used of used plus what ordinary users may still take
  double used = static_cast<double>(v.f_blocks - v.f_bfree);
  double avail = static_cast<double>(v.f_bavail);
  return used + avail > 0 ? 100.0 * used / (used + avail) : -1;
}

// Each of the four routes sits behind s.Auth and runs on Exec::Pool.
void AddNotifyRoutes(Server& s, Router& r) {
  r.Handle("GET /api/notifications", s.Auth([&s](Request&, Response& w) { getConfig(s, w); }), Exec::Pool);
  r.Handle("POST /api/notifications", s.Auth([&s](Request& q, Response& w) { saveConfig(s, q, w); }), Exec::Pool);
  r.Handle("POST /api/notifications/test", s.Auth([&s](Request& q, Response& w) { sendTest(s, q, w); }),
           Exec::Pool);
  r.Handle("GET /api/notifications/log", s.Auth([&s](Request&, Response& w) {
             WriteJSON(w, 200, logReply{s.Notify().DeliveryLog(), s.Notify().Queue().size()});
           }),
           Exec::Pool);
}

}  // namespace panel::web

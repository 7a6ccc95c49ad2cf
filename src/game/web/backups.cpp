// Backups in the web panel: the list, backing up now, the schedule and the
// retention of each server, restoring, deleting and downloading an archive,
// the scheduler's tick and the dashboard's backup figures.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/fd.h"
#include "core/goutil.h"
#include "core/paths.h"
#include "game/web/gameweb.h"
#include "web/auth.h"

namespace panel::game::web {
namespace {

using panel::web::WriteError;
using panel::web::Op;
using panel::web::ReadJSON;
using panel::web::WriteJSON;

constexpr const char* kNotFound = "Server nicht gefunden";
constexpr const char* kNoBackup = "Sicherung nicht gefunden";
// Upper bound for each retention count in backupPlan; 0 to 1000 inclusive are accepted, so 1001 is
// refused with 400.
constexpr int64_t kMaxKeep = 1000;

// Reply of backupsList: the agent's archive list, its free-space figure and the stored plan. A
// server without a plan gets a default-constructed one.
struct listReply {
  std::vector<agent::BackupFile> Backups;
  uint64_t Free = 0;
  store::BackupPlan Plan;
  template <class V>
  void json(V& v) {
    v("backups", Backups);
    v("free", Free);
    v("plan", Plan);
  }
};
// Body of backupPlan; an empty schedule is accepted and means no scheduled backups ("aus" in the
// log).
struct planBody {
  std::string Schedule;
  int64_t KeepHourly = 0, KeepDaily = 0, KeepWeekly = 0;
  template <class V>
  void json(V& v) {
    v("schedule", Schedule);
    v("keep_hourly", KeepHourly);
    v("keep_daily", KeepDaily);
    v("keep_weekly", KeepWeekly);
  }
};

// Wraps a name in German low and high quotation marks for activity texts.
std::string quoted(std::string_view name) { return "\u201e" + std::string(name) + "\u201c"; }

// What the schedule names mean, as intervals.
std::optional<std::chrono::seconds> interval(std::string_view schedule) {
  if (schedule == "hourly") return std::chrono::hours(1);
  if (schedule == "daily") return std::chrono::hours(24);
  if (schedule == "weekly") return std::chrono::hours(24 * 7);
  // Any other name, the empty one included, has no interval: backupPlan refuses such a non-empty
  // name, and backupTick skips the server.
  return std::nullopt;
}

// German label for the activity log; anything but the three names, including empty, reads "aus".
std::string scheduleText(std::string_view s) {
  if (s == "hourly") return "stündlich";
  if (s == "daily") return "täglich";
  if (s == "weekly") return "wöchentlich";
  return "aus";
}

}  // namespace

void Handlers::backupsList(Request& r, Response& w) {
  // An id unknown to the panel gives 404 before the agent is asked.
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  agent::BackupList list;
  if (auto st = s_.Agent().Call("gs.backup.list", IDParams{rec->ID}, list); !st) return WriteError(w, st.error(), Op::Read);
  WriteJSON(w, 200, listReply{std::move(list.Backups), list.Free, rec->Backup.value_or(store::BackupPlan{})});
}

// Starts a backup through the agent with the plan's retention counts and registers a watcher on
// the returned job. When the job ends, the watcher records the outcome in the plan and the
// activity log. job may be null, as it is for the scheduler.
panel::Status Handlers::startBackup(const store::GameServer& rec, const std::string& user, bool scheduled, std::string* job) {
  store::BackupPlan plan = rec.Backup.value_or(store::BackupPlan{});
  JobStarted j;
  if (auto st =
          s_.Agent().Call("gs.backup", agent::BackupParams{rec.ID, {plan.KeepHourly, plan.KeepDaily, plan.KeepWeekly}}, j);
      !st) {
    return st;
  }
  // Copied so the watcher, which runs after the job ends, does not depend on rec.
  const std::string id = rec.ID, name = rec.Name;
  d_.watch(j.Job, [this, id, name, user, scheduled](const Job& done) {
    (void)s_.Store().Update([&](store::Data& d) -> panel::Status {
      int i = d.FindServer(id);
      // The server was deleted while the job ran, so there is nothing to record.
      if (i < 0) return {};
      auto& g = d.Servers[static_cast<size_t>(i)];
      store::BackupPlan p = g.Backup.value_or(store::BackupPlan{});
      if (done.Status == "done") {
        p.Last = d.clock();
        // Only a scheduled success clears Error; a manual success leaves a scheduled failure's
        // text in place.
        if (scheduled) p.Error.clear();
        if (!scheduled) d.Log(user, "Sicherung von Gameserver " + quoted(name) + " erstellt");
      } else {
        // A manual failure does not touch Error; it only reaches the log and the notification.
        if (scheduled) p.Error = done.Error;
        d.Log(user, std::string(scheduled ? "Geplante " : "") + "Sicherung von Gameserver " + quoted(name) +
                        " fehlgeschlagen: " + done.Error);
      }
      g.Backup = p;
      return {};
    });
    // The notification goes out after the store update has returned, not inside it.
    if (done.Status != "done") notify("backup_failed", id, name, done.Error);
  });
  if (job) *job = j.Job;
  return {};
}

void Handlers::backupNow(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  std::string job;
  if (auto st = startBackup(*rec, panel::web::CurrentUser(r), false, &job); !st) {
    return WriteError(w, st.error(), Op::Change);
  }
  // 202: the backup runs on; its outcome arrives through the watcher in startBackup.
  WriteJSON(w, 202, JobStarted{job});
}

void Handlers::backupPlan(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  planBody b;
  if (auto st = ReadJSON(r, b); !st) return WriteError(w, 400, st.error().text);
  // An empty schedule turns scheduled backups off; any other name must have an interval.
  if (!b.Schedule.empty() && !interval(b.Schedule)) return WriteError(w, 400, "unbekannter Zeitplan");
  for (int64_t v : {b.KeepHourly, b.KeepDaily, b.KeepWeekly}) {
    if (v < 0 || v > kMaxKeep) return WriteError(w, 400, fmt::format("Aufbewahrung muss zwischen 0 und {} liegen", kMaxKeep));
  }
  const std::string user = panel::web::CurrentUser(r);
  store::BackupPlan out;
  // The plan is read again inside the update, so Last, LastRun and Error are kept and only the
  // schedule and the retention counts are replaced.
  auto st = s_.Store().Update([&](store::Data& d) -> panel::Status {
    int i = d.FindServer(rec->ID);
    // The server may have been deleted between record() and this update.
    if (i < 0) return panel::Fail(ErrorKind::NotFound, kNotFound);
    auto& g = d.Servers[static_cast<size_t>(i)];
    store::BackupPlan p = g.Backup.value_or(store::BackupPlan{});
    p.Schedule = b.Schedule;
    p.KeepHourly = b.KeepHourly;
    p.KeepDaily = b.KeepDaily;
    p.KeepWeekly = b.KeepWeekly;
    g.Backup = p;
    out = p;
    d.Log(user, fmt::format("Sicherungen von Gameserver {}: {}, behalten {} Std. / {} Tage / {} Wochen",
                            quoted(rec->Name), scheduleText(p.Schedule), p.KeepHourly, p.KeepDaily, p.KeepWeekly));
    return {};
  });
  if (!st) return WriteError(w, st.error());
  WriteJSON(w, 200, out);
}

void Handlers::backupRestore(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  const std::string name = r.PathValue("name");
  // The name is checked before it reaches the agent; an invalid name gets the same 404 as a
  // missing backup.
  if (!agent::ValidBackupName(name)) return WriteError(w, 404, kNoBackup);
  JobStarted job;
  if (auto st = s_.Agent().Call("gs.restore", agent::BackupNameParams{rec->ID, name}, job); !st)
    return WriteError(w, st.error(), Op::Change);
  const std::string user = panel::web::CurrentUser(r), srvName = rec->Name;
  const std::string id = rec->ID;
  // Everything is captured by value because the job ends after this handler has returned.
  d_.watch(job.Job, [this, user, id, srvName, name](const Job& j) {
    s_.LogAct(user, j.Status == "done"
                        ? "Gameserver " + quoted(srvName) + " aus der Sicherung " + name + " wiederhergestellt"
                        : "Wiederherstellung von Gameserver " + quoted(srvName) + " fehlgeschlagen: " + j.Error);
    notify("restore_done", id, srvName,
           j.Status == "done" ? "aus der Sicherung " + name + " wiederhergestellt" : "fehlgeschlagen: " + j.Error);
  });
  WriteJSON(w, 202, job);
}

void Handlers::backupDelete(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  const std::string name = r.PathValue("name");
  if (!agent::ValidBackupName(name)) return WriteError(w, 404, kNoBackup);
  if (auto st = s_.Agent().Call("gs.backup.delete", agent::BackupNameParams{rec->ID, name}); !st) {
    return WriteError(w, st.error(), Op::Change);
  }
  s_.LogAct(panel::web::CurrentUser(r), "Sicherung " + name + " von Gameserver " + quoted(rec->Name) + " gelöscht");
  WriteJSON(w, 200, OkReply{});
}

void Handlers::backupDownload(Request& r, Response& w) {
  auto rec = record(r.PathValue("id"));
  if (!rec) return WriteError(w, 404, kNotFound);
  const std::string name = r.PathValue("name");
  if (!agent::ValidBackupName(name)) return WriteError(w, 404, kNoBackup);
  // The path is backups/<id>/<name> under the service folder; name has already passed
  // ValidBackupName.
  const std::string path = go::JoinPath({paths::Srv(), "backups", rec->ID, name});
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps open from waiting on a
  // FIFO. fstat then refuses anything that is not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return WriteError(w, 404, kNoBackup);
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return WriteError(w, 404, kNoBackup);
  // The archive is mapped, not read: the reply goes out piece by piece from
  // the page cache, however large the file, and the mapping ends with it.
  const size_t size = static_cast<size_t>(st.st_size);
  if (size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.fd, 0);
    // The descriptor is closed right away; the mapping stays valid without it.
    fd.reset();
    if (p == MAP_FAILED) return WriteError(w, 500, "Sicherung kann nicht gelesen werden");
    ::madvise(p, size, MADV_SEQUENTIAL);
    // body_owner keeps the mapping alive while the body is sent; its deleter unmaps it with the
    // same size.
    w.body_owner = std::shared_ptr<const void>(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
    w.static_body = std::string_view(static_cast<const char*>(p), size);
  } else {
    // An empty archive is not mapped (mmap refuses length 0); the reply has an empty body.
    w.static_body = std::string_view("", 0);
  }
  w.status = 200;
  w.Set("Content-Type", "application/gzip");
  // The download is named "<id>-<name>".
  w.Set("Content-Disposition", "attachment; filename=\"" + rec->ID + "-" + name + "\"");
  w.Set("Cache-Control", "no-store");
}

// In one store update, picks each due server and stamps LastRun with now before its backup starts.
// A slow or failing start is therefore not repeated each tick. The backups start only after the
// update has returned.
void Handlers::backupTick(const Time& now) {
  std::vector<store::GameServer> due;
  (void)s_.Store().Update([&](store::Data& d) -> panel::Status {
    for (auto& g : d.Servers) {
      if (!g.Backup) continue;
      auto every = interval(g.Backup->Schedule);
      if (!every) continue;
      const Time& last = g.Backup->LastRun;
      // Skipped when it ran before and less than one interval ago. Example: daily, last at 1000,
      // now at 50000 gives 49000 < 86400, so it is skipped. A LastRun of 0 or a clock that went
      // back (now < last) makes it due.
      if (last.UnixSec() > 0 && now.UnixSec() - last.UnixSec() < every->count() && now.UnixSec() >= last.UnixSec()) {
        continue;
      }
      g.Backup->LastRun = now;
      // A copy, with the new LastRun, for use after the update.
      due.push_back(g);
    }
    return {};
  });
  for (const auto& g : due) {
    auto st = startBackup(g, "System", true, nullptr);
    if (st) continue;
    (void)s_.Store().Update([&](store::Data& d) -> panel::Status {
      int i = d.FindServer(g.ID);
      // The server or its plan was removed in the meantime.
      if (i < 0 || !d.Servers[static_cast<size_t>(i)].Backup) return {};
      d.Servers[static_cast<size_t>(i)].Backup->Error = st.error().text;
      d.Log("System", "Geplante Sicherung von Gameserver " + quoted(g.Name) + " fehlgeschlagen: " + st.error().text);
      return {};
    });
    notify("backup_failed", g.ID, g.Name, st.error().text);
  }
}

// One object per server for the dashboard; "last" is null while Last is unset (Unix seconds 0).
boost::json::array backupFigures(const std::vector<store::GameServer>& servers) {
  boost::json::array out;
  for (const auto& g : servers) {
    boost::json::object o{{"id", g.ID}, {"name", g.Name}};
    const auto plan = g.Backup.value_or(store::BackupPlan{});
    o["schedule"] = plan.Schedule;
    o["last"] = plan.Last.UnixSec() > 0 ? boost::json::value(plan.Last.Format()) : boost::json::value(nullptr);
    o["error"] = plan.Error;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace panel::game::web

#pragma once
// The records of the backup actions (gs.backup, gs.backup.list,
// gs.backup.delete, gs.restore) that the web panel sends or reads, and the
// one grammar of a backup's name that both sides check. On the core alone, so
// the web panel shares them without linking the actions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/timeutil.h"

namespace panel::game::agent {

// How many backups stay: every one younger than Hourly hours, the newest of
// each of the last Daily UTC days and of each of the last Weekly weeks
// (Monday to Sunday, UTC). The newest backup always stays.
struct Retention {
  int64_t Hourly = 24;
  int64_t Daily = 14;
  int64_t Weekly = 8;
  template <class V>
  void json(V& v) {
    v("keep_hourly", Hourly);
    v("keep_daily", Daily);
    v("keep_weekly", Weekly);
  }
  bool operator==(const Retention&) const = default;
};

// One archive of gs.backup.list.
struct BackupFile {
  std::string Name;
  uint64_t Size = 0;
  panel::Time Time;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("size", Size);
    v("time", Time);
  }
};

// Reply of gs.backup.list: the server's backups, newest first.
struct BackupList {
  std::vector<BackupFile> Backups;
  uint64_t Free = 0;  // free bytes where the backups are kept
  template <class V>
  void json(V& v) {
    v("backups", Backups);
    v("free", Free);
  }
};

// gs.backup: the server and the retention applied afterwards.
struct BackupParams {
  std::string ID;
  Retention Keep;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("keep", Keep);
  }
};

// gs.restore and gs.backup.delete: one archive of one server.
struct BackupNameParams {
  std::string ID;
  std::string Name;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("name", Name);
  }
};

// "YYYYMMDD-HHMMSS.tar.gz" of t in UTC.
std::string backupFileName(const Time& t);
// A name backupFileName made, with an optional "-N" (N 2–99) before the
// suffix for a second backup in the same second. The web panel refuses any
// other name before it asks the agent or opens a file.
bool ValidBackupName(std::string_view name);
// The time in a valid name.
std::optional<Time> backupNameTime(std::string_view name);

}  // namespace panel::game::agent

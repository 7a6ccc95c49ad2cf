#pragma once
// Backups of game servers: .tar.gz archives of the whole server folder in a
// root-owned folder per server (readable by the panel's group, so the web
// panel can stream a download), named by their UTC time. A running server is
// told "save-off" and "save-all flush" through its console first and "save-on"
// afterwards, so the world on disk does not change while it is archived.
// Only folders and regular files owned by the server's own user are archived:
// links, pipes and files of other owners (a hard link to a system file) never
// reach an archive the panel hands out.
#include <chrono>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs.h"
#include "agent/runner.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "game/agent/backup_records.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

using panel::agent::Machine;

// gzip level of backups: worlds are mostly compressed region files already,
// and the server saves nothing while its backup runs.
inline constexpr int kBackupLevel = 1;
// How long a running server is given to confirm "save-all flush".
inline constexpr std::chrono::seconds kSaveWait{60};
// Largest sum of file bytes a restore writes.
inline constexpr uint64_t kMaxRestoreBytes = 1ull << 40;
// Largest number of each retention tier.
inline constexpr int64_t kMaxKeep = 1000;

// What one backup takes at most: entries (folders and files) and the bytes
// of their paths together. The archive is written as the folder is walked
// and no list of it is held, so these bound the archive's headers and the
// time a backup takes; the game's user can make any tree in its folder.
struct BackupCaps {
  uint64_t entries = 1'000'000;
  uint64_t pathBytes = 256ull << 20;
};

// What a walk of a server folder met.
struct FolderTally {
  uint64_t entries = 0, files = 0, bytes = 0, pathBytes = 0;
};

// Counts the folders and regular files owned by uid below the folder rootfd
// (uid -1: any owner), links never followed, folders below 64 levels left
// out. Past a cap: "Sicherung abgelehnt: …".
Result<FolderTally> tallyFolder(int rootfd, uid_t uid, const BackupCaps& caps = {});
// Writes the same entries as a .tar.gz to out (taken over) while it walks,
// with the caps held again (the folder may have grown since it was counted);
// progress gets each chunk of file bytes. Errors of the output surface here.
Result<FolderTally> archiveFolder(int rootfd, uid_t uid, int out, const std::function<void(uint64_t)>& progress,
                                  const BackupCaps& caps = {});

std::string backupsRoot();                   // srvRoot()/backups
std::string backupDir(std::string_view id);  // srvRoot()/backups/<id>

Status checkRetention(const Retention& r);

// The names of list that r lets go at now (list in any order; names without
// a time are never touched).
std::vector<std::string> expiredBackups(const std::vector<BackupFile>& list, const Retention& r, const Time& now);

// The server's backups, newest first.
std::vector<BackupFile> listBackups(Machine& m, std::string_view id);

struct BackupResult {
  std::string Name;
  uint64_t Size = 0;   // archive bytes
  uint64_t Bytes = 0;  // file bytes archived
  int64_t Files = 0;
  std::vector<std::string> Removed;  // let go by the retention
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("size", Size);
    v("bytes", Bytes);
    v("files", Files);
    v("removed", Removed);
  }
};

// Stops the server, backs up its current state, replaces its folder by the
// archive's content (unpacked safely into a fresh folder first) and starts it
// again if it ran. A failure before the swap leaves the folder as it was.
Status restoreServer(Machine& m, const std::string& id, const std::string& name, panel::agent::Writer& w);

// Finishes what a restore the agent did not live to complete left behind: a
// missing server folder gets its previous state back from ".replaced-<id>",
// a swapped one its owner, and the restore's spare folders go. Backups and
// restores do this first; starting a server does it too. Nothing while a
// backup or restore of the server runs; callers in test mode do not call it.
// True when the previous state was put back.
bool recoverRestore(Machine& m, const std::string& id);

// The world bytes the backup of a folder would hold and the free bytes where
// backups are kept, for the disk-space check.
Status checkSpace(uint64_t need, uint64_t free);

// The actions; test comes from the registration (agent::OnHost). The jobs
// run on m, which must outlive them.
Result<panel::agent::JobStarted> backupAction(Machine& m, bool test, std::string_view params);
Result<BackupList> backupListAction(Machine& m, bool test, std::string_view params);
Status backupDeleteAction(Machine& m, bool test, std::string_view params);
Result<panel::agent::JobStarted> restoreAction(Machine& m, bool test, std::string_view params);

}  // namespace panel::game::agent

#include "game/agent/register.h"

#include "agent/machine.h"
#include "agent/registry.h"
#include "agent/server.h"
#include "core/paths.h"
#include "game/agent/backups.h"
#include "game/agent/catalogue.h"
#include "game/agent/create.h"
#include "game/agent/crashwatch.h"
#include "game/agent/files.h"
#include "game/agent/logfollow.h"
#include "game/agent/running.h"
#include "game/agent/players.h"
#include "game/agent/runtimes.h"
#include "game/agent/settings.h"
#include "system/allowed_services.h"
#include "system/firewall.h"

namespace panel::game::agent {

// The game product's actions. Each runs on Host(); test mode is read once per
// call (agent::OnHost) and handed down.
void Register() {
  using panel::agent::Handle;
  using panel::agent::OnHost;
  using P = std::string_view;
  Handle("gs.versions", OnHost([](Machine&, bool test, P p) { return versionsAction(test, p); }));
  Handle("gs.portfree", OnHost([](Machine&, bool test, P p) { return portFreeAction(test, p); }));
  Handle("gs.create", OnHost(createAction));
  Handle("gs.status", OnHost(statusAction));
  Handle("gs.action", OnHost(actionAction));
  Handle("gs.command", OnHost(commandAction));
  Handle("gs.log", OnHost(logAction));
  Handle("gs.players", OnHost(playersAction));
  panel::agent::RegisterStream("gs.log.follow", OnHost(followAction));
  Handle("gs.delete", OnHost(deleteAction));
  Handle("gs.java.list", OnHost(javaListAction));
  Handle("gs.java.install", OnHost(javaInstallAction));
  Handle("gs.java.remove", OnHost(javaRemoveAction));
  Handle("gs.java.fit", OnHost(javaFitAction));
  Handle("gs.backup", OnHost(backupAction));
  Handle("gs.backup.list", OnHost(backupListAction));
  Handle("gs.backup.delete", OnHost(backupDeleteAction));
  Handle("gs.restore", OnHost(restoreAction));
  Handle("gs.events", OnHost(eventsAction));
  Handle("gs.crashlimit", OnHost(crashLimitAction));
  // the file manager (files.h): paths below the server folder, never a link
  Handle("gs.files.list", OnHost(filesListAction));
  Handle("gs.files.read", OnHost(filesReadAction));
  Handle("gs.files.write", OnHost(filesWriteAction));
  Handle("gs.files.mkdir", OnHost(filesMkdirAction));
  Handle("gs.files.move", OnHost(filesMoveAction));
  Handle("gs.files.delete", OnHost(filesDeleteAction));
  Handle("gs.files.unpack", OnHost(filesUnpackAction));
  Handle("gs.files.upload", OnHost(filesUploadAction));
  Handle("gs.files.upload.done", OnHost(filesUploadDoneAction));
  Handle("gs.files.upload.abort", OnHost(filesUploadAbortAction));
  Handle("gs.files.download", OnHost(filesDownloadAction));
  Handle("gs.settings.get", OnHost(settingsGetAction));
  Handle("gs.settings.set", OnHost(settingsSetAction));
  Handle("gs.players.lists", OnHost(playerListsAction));
  Handle("gs.players.change", OnHost(playerChangeAction));
  // the follower of the game units starts with the agent, outside test mode
  panel::agent::AtServe([] { StartCrashWatch(paths::DryRun()); });
  system::AllowedServices() = {"ssh", "cron", "fail2ban"};
  // The game servers' ports reach the firewall from the panel's records
  // (fw.status, fw.enable), never from the servers' settings files, which
  // their users can edit.
}

}  // namespace panel::game::agent

#include "game/agent/register.h"

#include "agent/registry.h"
#include "game/agent/backups.h"
#include "game/agent/catalogue.h"
#include "game/agent/create.h"
#include "game/agent/running.h"
#include "game/agent/runtimes.h"
#include "system/allowed_services.h"
#include "system/firewall.h"

namespace panel::game::agent {

void Register() {
  using panel::agent::Handle;
  Handle("gs.versions", versionsAction);
  Handle("gs.portfree", portFreeAction);
  Handle("gs.create", createAction);
  Handle("gs.status", statusAction);
  Handle("gs.action", actionAction);
  Handle("gs.command", commandAction);
  Handle("gs.log", logAction);
  Handle("gs.players", playersAction);
  Handle("gs.delete", deleteAction);
  Handle("gs.java.list", javaListAction);
  Handle("gs.java.install", javaInstallAction);
  Handle("gs.java.remove", javaRemoveAction);
  Handle("gs.java.fit", javaFitAction);
  Handle("gs.backup", backupAction);
  Handle("gs.backup.list", backupListAction);
  Handle("gs.backup.delete", backupDeleteAction);
  Handle("gs.restore", restoreAction);
  system::AllowedServices() = {"ssh", "cron", "fail2ban"};
  system::AddNeedProvider(gameNeeds);
}

}  // namespace panel::game::agent

#include "game/agent/register.h"

#include "agent/machine.h"
#include "agent/registry.h"
#include "game/agent/backups.h"
#include "game/agent/catalogue.h"
#include "game/agent/create.h"
#include "game/agent/running.h"
#include "game/agent/runtimes.h"
#include "system/allowed_services.h"
#include "system/firewall.h"

namespace panel::game::agent {
namespace {

// The action f on the machine the agent runs on.
template <class R>
auto onHost(R (*f)(Machine&, std::string_view)) {
  return [f](std::string_view params) { return f(panel::agent::Host(), params); };
}

}  // namespace

void Register() {
  using panel::agent::Handle;
  Handle("gs.versions", versionsAction);
  Handle("gs.portfree", portFreeAction);
  Handle("gs.create", onHost(createAction));
  Handle("gs.status", onHost(statusAction));
  Handle("gs.action", onHost(actionAction));
  Handle("gs.command", onHost(commandAction));
  Handle("gs.log", onHost(logAction));
  Handle("gs.players", onHost(playersAction));
  Handle("gs.delete", onHost(deleteAction));
  Handle("gs.java.list", onHost(javaListAction));
  Handle("gs.java.install", onHost(javaInstallAction));
  Handle("gs.java.remove", onHost(javaRemoveAction));
  Handle("gs.java.fit", onHost(javaFitAction));
  Handle("gs.backup", onHost(backupAction));
  Handle("gs.backup.list", onHost(backupListAction));
  Handle("gs.backup.delete", onHost(backupDeleteAction));
  Handle("gs.restore", onHost(restoreAction));
  system::AllowedServices() = {"ssh", "cron", "fail2ban"};
  system::AddNeedProvider([] { return gameNeeds(panel::agent::Host()); });
}

}  // namespace panel::game::agent

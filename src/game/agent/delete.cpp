// Deletion of a game server: units gone, user gone, port rules gone, and the
// server's files kept in an archive folder that only root can enter.
#include <vector>

#include "agent/machine.h"
#include "agent/registry.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "game/agent/crashwatch.h"
#include "game/agent/create.h"
#include "game/agent/running.h"
#include "game/agent/spec.h"
#include "system/firewall.h"

namespace panel::game::agent {
Result<DeleteResult> deleteAction(Machine& m, bool test, std::string_view params) {
  DeleteParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  const std::string unit = unitName(p.ID);
  const std::vector<std::string> disable = {"disable", "--now", unit + ".service", unit + ".socket"};
  const std::string folder = serverDir(p.ID);
  const std::string archive = archivePath(p.ID, Time::Now());

  if (test) {
    Logf("[test] systemctl {}", go::Join(disable, " "));
    Logf("[test] lösche {}", serviceUnitFile(p.ID));
    Logf("[test] lösche {}", socketUnitFile(p.ID));
    Logf("[test] lösche {}", dropInDir(p.ID));
    Logf("[test] systemctl daemon-reload");
    Logf("[test] verschiebe {} nach {}", folder, archive);
    Logf("[test] userdel {}", userName(p.ID));
    return DeleteResult{archive};
  }

  // A step that finds nothing to undo (no unit, no user) does not stop the
  // deletion: a half created or half deleted server is removed the same way.
  (void)m.Run(nullptr, {}, "systemctl", disable);
  (void)m.Remove(serviceUnitFile(p.ID));
  (void)m.Remove(socketUnitFile(p.ID));
  (void)m.RemoveAll(dropInDir(p.ID));
  (void)m.Run(nullptr, {}, "systemctl", {"daemon-reload"});
  Journal().Forget(p.ID);

  if (m.Stat(folder)) {
    if (auto st = m.MkdirAll(deletedRoot(), 0700); !st) return std::unexpected(st.error());
    if (auto st = m.Rename(folder, archive); !st) return std::unexpected(st.error());
  }

  (void)m.Run(nullptr, {}, "userdel", {userName(p.ID)});
  // Only the rules of the server's own stored port go; the panel's and the
  // SSH port are never a game server's, so their rules stay whatever the
  // caller names.
  const bool ownPort = p.Port >= 1024 && p.Port <= 65535 &&
                       checkReservedPort(p.Port, system::panelPort(), system::sshdPort(m)).has_value();
  if (ownPort && system::ufwActive(m)) {
    (void)m.Run(nullptr, {}, "ufw", {"delete", "allow", std::to_string(p.Port) + "/tcp"});
    (void)m.Run(nullptr, {}, "ufw", {"delete", "allow", std::to_string(p.Port) + "/udp"});
  }
  return DeleteResult{archive};
}

}  // namespace panel::game::agent

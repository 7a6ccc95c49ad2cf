#pragma once
// Firewall actions of the agent (fw.status, fw.enable, fw.add, fw.delete) and
// the helpers other areas use: the list of ports the machine needs open and
// the address normaliser.
//
// Two protections keep an administrator from locking the machine away: a deny
// rule for everybody on the SSH or the panel port is refused, and the allow
// rules that keep those ports open are marked as guarded and cannot be
// deleted. In test mode a small JSON file stands in for ufw.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/error.h"
#include "system/firewall_records.h"

namespace panel::agent {
class Machine;
}

namespace panel::system {

// One rule of ufw's numbered list.
struct FWRule {
  int Num = 0;
  std::string To;
  std::string Action;
  std::string From;
  bool V6 = false;
  std::string Comment;
  std::string Raw;  // the line after its "]", trimmed: version stamp for deletion
  bool Guard = false;
  template <class V>
  void json(V& v) {
    v("num", Num);
    v("to", To);
    v("action", Action);
    v("from", From);
    v("v6", V6);
    v("comment", Comment);
    v("raw", Raw);
    v("guard", Guard);
  }
  bool operator==(const FWRule&) const = default;
};

// Reply of fw.status. Rules is null when ufw is not installed.
struct FWStatus {
  bool Installed = false;
  bool Active = false;
  std::string Incoming = "deny";
  std::optional<std::vector<FWRule>> Rules;
  std::vector<FWNeed> Needs;
  int SSHPort = 22;
  template <class V>
  void json(V& v) {
    v("installed", Installed);
    v("active", Active);
    v("incoming", Incoming);
    v("rules", Rules);
    v("needs", Needs);
    v("ssh_port", SSHPort);
  }
};

// A product's contribution to the needed ports. Providers are added during
// start-up, before any request is served, and never change afterwards.
using NeedProvider = std::function<std::vector<FWNeed>()>;
void AddNeedProvider(NeedProvider p);

// The SSH port in use: the first parsable "port " line of "sshd -T", 22
// otherwise.
int sshdPort(agent::Machine& m);
// The panel's port from PANEL_LISTEN, DefaultPort() when none can be read.
std::string panelPort();
// SSH and panel port first (the access needs), then every provider's
// entries, then extra (the ports the panel's records name, checked).
std::vector<FWNeed> fwNeeds(agent::Machine& m, const std::vector<FWNeed>& extra = {});
// The ports a caller names as needed: each a single port 1–65535 with
// "/tcp" or "/udp" and a plain comment, at most kMaxExtraNeeds of them;
// anything else is refused, so no range, rule or option reaches ufw.
inline constexpr size_t kMaxExtraNeeds = 512;
Status checkExtraNeeds(const std::vector<FWNeed>& extra);

// Parses the output of "ufw status numbered".
struct UFWList {
  bool Active = false;
  std::vector<FWRule> Rules;
};
UFWList parseUFW(std::string_view text);

// Sets Guard on the rules that keep the first two needs reachable.
void markGuards(std::vector<FWRule>& rules, const std::vector<FWNeed>& needs);

// The whole status as ufw reports it; extra as for fwNeeds.
FWStatus fwStatus(agent::Machine& m, const std::vector<FWNeed>& extra = {});

// True when ufw is installed and reports itself active.
bool ufwActive(agent::Machine& m);

// Normalises an address or network to "address/prefix" (host bits kept).
Result<std::string> NormalizeCIDR(std::string_view text);

// fw.status: the status (in test mode the simulation's) with the needed
// ports the caller names (StatusParams, checked) after the machine's own.
Result<FWStatus> statusAction(agent::Machine& m, bool test, std::string_view params);
// fw.enable: starts the job that switches ufw (in test mode the simulation)
// on or off, on m, which must outlive it; on, it opens the machine's needs
// and the ones the caller names (EnableParams, checked).
Result<agent::JobStarted> enableAction(agent::Machine& m, bool test, std::string_view params);

}  // namespace panel::system

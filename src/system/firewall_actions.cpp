// The firewall actions of the agent. Test mode is decided once per action, in
// the registration table (system/register.cpp): the simulation
// (firewall_sim.cpp) stands in for ufw, and the functions here that touch the
// machine never look at test mode.
#include "system/firewall.h"

#include <chrono>

#include "agent/jobs.h"
#include "agent/machine.h"
#include "agent/registry.h"
#include "core/paths.h"
#include "system/firewall_internal.h"

namespace panel::system {

namespace {

// "ufw status" only reads; it answers within a second or two, and a hung one
// must not hold the status page or a deletion forever.
constexpr std::chrono::seconds kStatusLimit{30};

// Each call writes one line to the job log, newline added.
void say(agent::Writer& w, std::string_view line) { w.Write(std::string(line) + "\n"); }

// No writer is passed, so neither the command nor its output reaches the job log; only success or
// the error is kept.
Status ufw(agent::Machine& m, const std::vector<std::string>& args) {
  auto r = m.Run(nullptr, {}, "ufw", args);
  if (!r) return std::unexpected(r.error());
  return {};
}

// ufw counts as installed when it can be found on the path.
bool ufwInstalled(agent::Machine& m) { return m.LookPath("ufw").has_value(); }

// The rule a deletion names, checked against the current list: it must
// exist, be unchanged since the page showed it, and not be guarded.
Status checkDelete(const FWStatus& s, const DeleteParams& p) {
  // Rules are matched by number; when ufw is missing Rules is null and no rule is found.
  const FWRule* rule = nullptr;
  if (s.Rules) {
    for (const auto& r : *s.Rules) {
      if (r.Num == p.Num) {
        rule = &r;
        break;
      }
    }
  }
  if (!rule) return Fail("Regel nicht gefunden – bitte neu laden");
  // Raw holds the whole rule line, so a renumbered list, where this number now names another rule,
  // fails here instead of deleting the wrong one.
  if (rule->Raw != p.Raw) return Fail("die Regeln haben sich geändert – bitte neu laden");
  if (rule->Guard) return Fail("diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");
  return {};
}

}  // namespace

// ---- the real firewall ------------------------------------------------------

FWStatus fwStatus(agent::Machine& m, const std::vector<FWNeed>& extra) {
  // Needs are filled before the install check, so a machine without ufw still reports which ports
  // it needs.
  FWStatus s;
  s.Incoming = "deny";
  s.SSHPort = sshdPort(m);
  s.Needs = fwNeedsFor(s.SSHPort, extra);
  if (!ufwInstalled(m)) {
    s.Installed = false;
    s.Active = false;
    s.Rules = std::nullopt;
    return s;
  }
  s.Installed = true;
  std::string numbered, verbose;
  (void)m.Query(kStatusLimit, "ufw", {"status", "numbered"}, &numbered);
  (void)m.Query(kStatusLimit, "ufw", {"status", "verbose"}, &verbose);
  // Any verbose output without "allow (incoming)", including an empty one, keeps the default
  // "deny".
  if (verbose.find("allow (incoming)") != std::string::npos) s.Incoming = "allow";
  UFWList list = parseUFW(numbered);
  s.Active = list.Active;
  s.Rules = std::move(list.Rules);
  // Guards are set against the needs computed above, whose first two entries are the SSH and panel
  // ports.
  markGuards(*s.Rules, s.Needs);
  return s;
}

bool ufwActive(agent::Machine& m) {
  if (!ufwInstalled(m)) return false;
  std::string out;
  (void)m.Query(kStatusLimit, "ufw", {"status"}, &out);
  return parseUFW(out).Active;
}

// Switching off runs only "ufw disable"; its failure fails the job.
agent::JobResult enableJob(agent::Machine& m, bool on, const std::vector<FWNeed>& extra, agent::Writer& w) {
  if (!on) {
    if (auto r = m.Run(&w, {}, "ufw", {"disable"}); !r) return std::unexpected(r.error());
    return agent::JobNull();
  }
  if (!ufwInstalled(m)) {
    auto r = m.Run(&w, {"DEBIAN_FRONTEND=noninteractive"}, "apt-get", {"install", "-y", "-q", "ufw"});
    if (!r) return std::unexpected(r.error());
  }
  // fwNeeds reads the SSH port again, after any install.
  auto needs = fwNeeds(m, extra);
  say(w, "Gebe frei, was der Server braucht:");
  for (const auto& n : needs) say(w, "  " + n.Port + " (" + n.Comment + ")");
  // A failing allow ends the job before the default policy and enable run, so the firewall is
  // never switched on without every needed port open.
  for (const auto& n : needs)
    if (auto st = ufw(m, {"allow", n.Port, "comment", n.Comment}); !st) return std::unexpected(st.error());
  (void)m.Run(&w, {}, "ufw", {"default", "deny", "incoming"});
  (void)m.Run(&w, {}, "ufw", {"default", "allow", "outgoing"});
  // --force answers ufw's confirmation prompt so enable can run unattended; this step's failure
  // fails the job, unlike the two policy steps before it.
  if (auto r = m.Run(&w, {}, "ufw", {"--force", "enable"}); !r) return std::unexpected(r.error());
  return agent::JobNull();
}

// checkAdd gets the current needs so it can refuse a deny for everyone on an access port before
// ufw runs.
Result<OkReply> addRule(agent::Machine& m, std::string_view params) {
  AddParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  auto r = checkAdd(p, fwNeeds(m));
  if (!r) return std::unexpected(r.error());
  auto args = ufwAddArgs(*r);
  auto st = ufw(m, args);
  // Dropping the first two arguments turns "insert 1 deny from X to any" into "deny from X to
  // any"; an allow is never retried.
  if (!st && r->Deny) {
    // Inserting at the front fails on an empty list; appending still blocks.
    args.erase(args.begin(), args.begin() + 2);
    st = ufw(m, args);
  }
  if (!st) return std::unexpected(st.error());
  return OkReply{};
}

Result<OkReply> deleteRule(agent::Machine& m, std::string_view params) {
  DeleteParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  // A fresh status is read for each deletion, so the number and Raw are checked against the list
  // as it is now.
  if (auto st = checkDelete(fwStatus(m), p); !st) return std::unexpected(st.error());
  if (auto st = ufw(m, {"--force", "delete", std::to_string(p.Num)}); !st) return std::unexpected(st.error());
  return OkReply{};
}

// ---- test mode --------------------------------------------------------------

FWStatus simStatus(const std::vector<FWNeed>& extra) {
  // The simulation always uses port 22 and is always installed; its text goes through the same
  // parser and markGuards as ufw's output, so guards behave alike.
  FWStatus s;
  s.Incoming = "deny";
  s.SSHPort = 22;
  s.Needs = fwNeedsFor(s.SSHPort, extra);
  s.Installed = true;
  UFWList list = parseUFW(simText(loadSim()));
  s.Active = list.Active;
  s.Rules = std::move(list.Rules);
  markGuards(*s.Rules, s.Needs);
  return s;
}

// Unlike enableJob, there is no install and no default policy step, and nothing here can fail.
agent::JobResult simEnableJob(bool on, const std::vector<FWNeed>& extra, agent::Writer& w) {
  if (!on) {
    simSetActive(false);
    return agent::JobNull();
  }
  auto needs = fwNeedsFor(22, extra);
  say(w, "Gebe frei, was der Server braucht:");
  for (const auto& n : needs) say(w, "  " + n.Port + " (" + n.Comment + ")");
  for (const auto& n : needs) simAdd(n.Port, "ALLOW", "Anywhere", n.Comment, false);
  simSetActive(true);
  return agent::JobNull();
}

Result<OkReply> simAddRule(std::string_view params) {
  AddParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  auto r = checkAdd(p, fwNeedsFor(22));
  if (!r) return std::unexpected(r.error());
  // Destination example: port "8080" with proto "tcp" gives "8080/tcp", port without proto gives
  // "8080", and no port gives "Anywhere".
  std::string dest = r->Port.empty() ? "Anywhere" : r->Port + (r->Proto.empty() ? "" : "/" + r->Proto);
  simAdd(dest, r->Deny ? "DENY" : "ALLOW", r->From.empty() ? "Anywhere" : r->From, r->Comment, r->Deny);
  return OkReply{};
}

Result<OkReply> simDeleteRule(std::string_view params) {
  DeleteParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (auto st = checkDelete(simStatus({}), p); !st) return std::unexpected(st.error());
  simRemove(p.Num);
  return OkReply{};
}

// ---- fw.status and fw.enable -------------------------------------------------------

Result<FWStatus> statusAction(agent::Machine& m, bool test, std::string_view params) {
  // The caller's needs are checked before any command runs, so a refused need leaves the machine
  // untouched.
  StatusParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (auto st = checkExtraNeeds(p.Needs); !st) return std::unexpected(st.error());
  return test ? simStatus(p.Needs) : fwStatus(m, p.Needs);
}

Result<agent::JobStarted> enableAction(agent::Machine& m, bool test, std::string_view params) {
  EnableParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (auto st = checkExtraNeeds(p.Needs); !st) return std::unexpected(st.error());
  std::string title = p.On ? "Firewall einschalten" : "Firewall ausschalten";
  // m is captured by reference and must outlive the job; p and test are copied, so the parameters
  // survive after this function returns.
  return agent::JobStarted{agent::StartJob("fw.enable", title, [&m, p, test](agent::Writer& w) {
    return test ? simEnableJob(p.On, p.Needs, w) : enableJob(m, p.On, p.Needs, w);
  })};
}

}  // namespace panel::system

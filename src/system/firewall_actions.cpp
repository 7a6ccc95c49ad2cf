// The firewall actions of the agent.
#include "system/firewall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/runner.h"
#include "core/goutil.h"
#include "core/paths.h"
#include "system/firewall_internal.h"

namespace panel::system {

namespace {

// "ufw status" only reads; it answers within a second or two, and a hung one
// must not hold the status page or a deletion forever.
constexpr std::chrono::seconds kStatusLimit{30};

struct OkReply {
  bool Ok = true;
  template <class V>
  void json(V& v) {
    v("ok", Ok);
  }
};

void say(agent::Writer& w, std::string_view line) {
  w.Write(std::string(line) + "\n");
}

}  // namespace

agent::JobResult enableJob(bool on, agent::Writer& w) {
  bool test = paths::DryRun();
  if (!on) {
    if (test) {
      simSetActive(false);
    } else if (auto r = agent::Run(&w, {}, "ufw", {"disable"}); !r) {
      return std::unexpected(r.error());
    }
    return agent::JobNull();
  }
  if (!test && !onPath("ufw")) {
    auto r = agent::Run(&w, {"DEBIAN_FRONTEND=noninteractive"}, "apt-get", {"install", "-y", "-q", "ufw"});
    if (!r) return std::unexpected(r.error());
  }
  auto needs = fwNeeds();
  say(w, "Gebe frei, was der Server braucht:");
  for (const auto& n : needs) say(w, "  " + n.Port + " (" + n.Comment + ")");
  for (const auto& n : needs) {
    if (test) {
      simAdd(n.Port, "ALLOW", "Anywhere", n.Comment, false);
    } else if (auto st = ufw({"allow", n.Port, "comment", n.Comment}); !st) {
      return std::unexpected(st.error());
    }
  }
  if (test) {
    simSetActive(true);
    return agent::JobNull();
  }
  (void)agent::Run(&w, {}, "ufw", {"default", "deny", "incoming"});
  (void)agent::Run(&w, {}, "ufw", {"default", "allow", "outgoing"});
  if (auto r = agent::Run(&w, {}, "ufw", {"--force", "enable"}); !r) return std::unexpected(r.error());
  return agent::JobNull();
}

namespace {

Result<agent::JobStarted> fwEnable(std::string_view params) {
  EnableParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  std::string title = p.On ? "Firewall einschalten" : "Firewall ausschalten";
  std::string id = agent::StartJob("fw.enable", title, [on = p.On](agent::Writer& w) { return enableJob(on, w); });
  return agent::JobStarted{id};
}

Result<OkReply> fwAdd(std::string_view params) {
  AddParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  auto r = checkAdd(p, fwNeeds());
  if (!r) return std::unexpected(r.error());
  if (paths::DryRun()) {
    std::string dest = r->Port.empty() ? "Anywhere" : r->Port + (r->Proto.empty() ? "" : "/" + r->Proto);
    simAdd(dest, r->Deny ? "DENY" : "ALLOW", r->From.empty() ? "Anywhere" : r->From, r->Comment, r->Deny);
    return OkReply{};
  }
  auto args = ufwAddArgs(*r);
  auto st = ufw(args);
  if (!st && r->Deny) {
    // Inserting at the front fails on an empty list; appending still blocks.
    args.erase(args.begin(), args.begin() + 2);
    st = ufw(args);
  }
  if (!st) return std::unexpected(st.error());
  return OkReply{};
}

Result<OkReply> fwDelete(std::string_view params) {
  DeleteParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  FWStatus s = fwStatus();
  const FWRule* rule = nullptr;
  for (const auto& r : *s.Rules) {
    if (r.Num == p.Num) {
      rule = &r;
      break;
    }
  }
  if (!rule) return Fail("Regel nicht gefunden – bitte neu laden");
  if (rule->Raw != p.Raw) return Fail("die Regeln haben sich geändert – bitte neu laden");
  if (rule->Guard) return Fail("diese Regel hält den Zugang zum Server offen und kann nicht gelöscht werden");
  if (paths::DryRun()) {
    simRemove(p.Num);
    return OkReply{};
  }
  if (auto st = ufw({"--force", "delete", std::to_string(p.Num)}); !st) return std::unexpected(st.error());
  return OkReply{};
}

}  // namespace

bool onPath(const std::string& prog) {
  std::string path = paths::Getenv("PATH");
  for (const auto& dir : go::Split(path, ":")) {
    // The root agent never runs a program found relative to its working
    // directory.
    if (!dir.starts_with("/")) continue;
    std::string full = dir + "/" + prog;
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

Status ufw(const std::vector<std::string>& args) {
  if (paths::DryRun()) return {};
  auto r = agent::Run(nullptr, {}, "ufw", args);
  if (!r) return std::unexpected(r.error());
  return {};
}

FWStatus fwStatus() {
  FWStatus s;
  s.Incoming = "deny";
  s.SSHPort = sshdPort();
  s.Needs = fwNeedsFor(s.SSHPort);
  std::string numbered;
  if (paths::DryRun()) {
    s.Installed = true;
    numbered = simText(loadSim());
  } else {
    if (!onPath("ufw")) {
      s.Installed = false;
      s.Active = false;
      s.Rules = std::nullopt;
      return s;
    }
    s.Installed = true;
    std::string verbose;
    (void)agent::Query(kStatusLimit, "ufw", {"status", "numbered"}, &numbered);
    (void)agent::Query(kStatusLimit, "ufw", {"status", "verbose"}, &verbose);
    if (verbose.find("allow (incoming)") != std::string::npos) s.Incoming = "allow";
  }
  UFWList list = parseUFW(numbered);
  s.Active = list.Active;
  s.Rules = std::move(list.Rules);
  markGuards(*s.Rules, s.Needs);
  return s;
}

bool ufwActive() {
  if (paths::DryRun()) return loadSim().Active;
  if (!onPath("ufw")) return false;
  std::string out;
  (void)agent::Query(kStatusLimit, "ufw", {"status"}, &out);
  return parseUFW(out).Active;
}

void RegisterFirewall() {
  agent::Handle("fw.status", [](std::string_view) -> Result<FWStatus> { return fwStatus(); });
  agent::Handle("fw.enable", fwEnable);
  agent::Handle("fw.add", fwAdd);
  agent::Handle("fw.delete", fwDelete);
}

}  // namespace panel::system

#pragma once
// Pieces of the firewall actions shared between their source files and
// their tests: the test-mode simulation and the rule-form checks.
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs.h"
#include "agent/records.h"
#include "core/error.h"
#include "system/firewall.h"

namespace panel::system {

// Reply of fw.add and fw.delete.
using agent::OkReply;

// The test-mode stand-in for ufw, stored as "firewall-test.json".
struct fwSim {
  bool Active = false;
  std::vector<std::string> Rules;  // "destination|ACTION|source|comment"
  template <class V>
  void json(V& v) {
    v("active", Active);
    v("rules", Rules);
  }
};

std::string simFile();
// A missing, unreadable or damaged file reads as an inactive, empty simulation.
fwSim loadSim();
// Stores one rule unless an equal one exists, first (front) or last.
void simAdd(const std::string& dest, const std::string& action, const std::string& src,
            const std::string& comment, bool front);
// Removes the rule at position num (from 1); false when there is none.
bool simRemove(int num);
// Keeps the rules, sets the active flag.
void simSetActive(bool active);
// The simulation as "ufw status numbered" would print it.
std::string simText(const fwSim& sim);

// Parameters of fw.delete and fw.add (fw.enable's are in firewall_records.h).
struct DeleteParams {
  int Num = 0;
  std::string Raw;
  template <class V>
  void json(V& v) {
    v("num", Num);
    v("raw", Raw);
  }
};

struct AddParams {
  std::string Action, Port, Proto, From, Comment;
  template <class V>
  void json(V& v) {
    v("action", Action);
    v("port", Port);
    v("proto", Proto);
    v("from", From);
    v("comment", Comment);
  }
};

// A checked rule: From is the normalised source (bare address for a single
// host) or empty for everybody.
struct AddRule {
  bool Deny = false;
  std::string Port, Proto, From, Comment;
};

// Runs the form checks in order; the first failure is the reply's error.
Result<AddRule> checkAdd(const AddParams& p, const std::vector<FWNeed>& needs);
// The ufw arguments of a checked rule (deny rules go to position 1).
std::vector<std::string> ufwAddArgs(const AddRule& r);

// The actions on the real firewall: the body of the fw.enable job (writing
// into the job's log w), fw.add and fw.delete.
agent::JobResult enableJob(agent::Machine& m, bool on, const std::vector<FWNeed>& extra, agent::Writer& w);
Result<OkReply> addRule(agent::Machine& m, std::string_view params);
Result<OkReply> deleteRule(agent::Machine& m, std::string_view params);

// The same actions in test mode, on the simulation (SSH port 22).
FWStatus simStatus(const std::vector<FWNeed>& extra = {});
agent::JobResult simEnableJob(bool on, const std::vector<FWNeed>& extra, agent::Writer& w);
Result<OkReply> simAddRule(std::string_view params);
Result<OkReply> simDeleteRule(std::string_view params);

// The needs for a known SSH port (one "sshd -T" serves a whole status).
std::vector<FWNeed> fwNeedsFor(int sshPort, const std::vector<FWNeed>& extra = {});

}  // namespace panel::system

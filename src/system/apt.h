#pragma once
// Operating-system package updates: apt.check refreshes the package sources
// and lists the upgradable packages, apt.upgrade installs them without ever
// asking a question. Both are jobs with an AptResult; one package lock keeps
// two of them from running apt at the same time.
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs.h"
#include "agent/machine.h"
#include "core/timeutil.h"
#include "system/apt_records.h"

namespace panel::system {

// Reads the output of "apt list --upgradable" (warnings and heading included).
std::vector<Package> parseUpgradable(std::string_view text);

// The bodies of the two jobs on machine m, writing into the job's log.
agent::JobResult aptCheckJob(agent::Machine& m, agent::Writer& w);
agent::JobResult aptUpgradeJob(agent::Machine& m, agent::Writer& w);
// Either job in test mode: the commands it would run in the log, two sample
// packages as the result.
agent::JobResult aptSampleJob(bool upgrade, agent::Writer& w);

// apt.check (upgrade false) and apt.upgrade: starts the job on m, which must
// outlive it.
Result<agent::JobStarted> aptAction(agent::Machine& m, bool test, bool upgrade);

}  // namespace panel::system

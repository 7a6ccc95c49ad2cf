// The package update jobs of the agent.
#include "system/apt.h"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "agent/registry.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "system/host.h"

namespace panel::system {

namespace {

// No question is ever asked and apt speaks English, so its output can be read.
const std::vector<std::string> kAptEnv = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};

// Held by a package job for its whole work: two jobs never run apt at once;
// the second waits for the first.
std::mutex packageMu;

// Package jobs running or waiting for packageMu. One runs and one may wait
// behind it; a third is refused, so repeated clicks (or a panel gone wrong)
// cannot pile up threads that each wait for apt.
constexpr int kMaxPackageJobs = 2;
std::atomic<int> packageJobs{0};

// Starts a package job if a place is free; the place is held until the job ends.
Result<agent::JobStarted> startPackageJob(const char* type, const char* title,
                                          std::function<agent::JobResult(agent::Writer&)> fn) {
  if (packageJobs.fetch_add(1) >= kMaxPackageJobs) {
    packageJobs.fetch_sub(1);
    return Fail(ErrorKind::Unavailable,
                "Es läuft schon eine Paketaktion und eine weitere wartet – bitte warten, bis sie fertig sind");
  }
  return agent::JobStarted{agent::StartJob(type, title, [fn = std::move(fn)](agent::Writer& w) {
    struct place {
      ~place() { packageJobs.fetch_sub(1); }
    } held;
    return fn(w);
  })};
}

const std::vector<std::string> kUpgradeArgs = {
    "-y", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", "upgrade"};

Result<AptResult> listUpgradable(agent::Machine& m, agent::Writer& w) {
  AptResult r;
  r.Checked = Time::Now();
  auto out = m.Run(nullptr, kAptEnv, "apt", {"list", "--upgradable"});
  if (!out) return std::unexpected(out.error());
  r.Packages = parseUpgradable(*out);
  r.RebootRequired = fileExists(m, "/var/run/reboot-required");
  w.Write(fmt::format("{} Pakete können aktualisiert werden.\n", r.Packages.size()));
  return r;
}

agent::JobResult finish(Result<AptResult> r) {
  if (!r) return std::unexpected(r.error());
  return agent::JobValue(*r);
}

}  // namespace

agent::JobResult aptCheckJob(agent::Machine& m, agent::Writer& w) {
  std::lock_guard lock(packageMu);
  if (auto r = m.Run(&w, kAptEnv, "apt-get", {"update"}); !r) return std::unexpected(r.error());
  return finish(listUpgradable(m, w));
}

agent::JobResult aptUpgradeJob(agent::Machine& m, agent::Writer& w) {
  std::lock_guard lock(packageMu);
  if (auto r = m.Run(&w, kAptEnv, "apt-get", {"update"}); !r) return std::unexpected(r.error());
  // Changed configuration files are kept as they are, without a question.
  if (auto r = m.Run(&w, kAptEnv, "apt-get", kUpgradeArgs); !r) return std::unexpected(r.error());
  return finish(listUpgradable(m, w));
}

agent::JobResult aptSampleJob(bool upgrade, agent::Writer& w) {
  std::lock_guard lock(packageMu);
  std::vector<std::string> lines = {"apt-get update"};
  if (upgrade) lines.push_back("apt-get " + go::Join(kUpgradeArgs, " "));
  for (const auto& line : lines) {
    Logf("[test] {}", line);
    w.Write("$ " + line + "\n");
  }
  AptResult r;
  r.Checked = Time::Now();
  r.Packages = {{"openssl", "3.0.15-1", "3.0.16-1", true}, {"nginx", "1.22.1-9", "1.22.1-9+deb12u1", false}};
  return agent::JobValue(r);
}

Result<agent::JobStarted> aptAction(agent::Machine& m, bool test, bool upgrade) {
  const char* type = upgrade ? "apt.upgrade" : "apt.check";
  const char* title = upgrade ? "Systempakete aktualisieren" : "Paketquellen prüfen";
  return startPackageJob(type, title, [&m, test, upgrade](agent::Writer& w) {
    if (test) return aptSampleJob(upgrade, w);
    return upgrade ? aptUpgradeJob(m, w) : aptCheckJob(m, w);
  });
}

}  // namespace panel::system

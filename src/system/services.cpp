// The service actions of the agent. In test mode they show sample rows and
// run nothing.
#include "system/services.h"

#include <algorithm>

#include "agent/registry.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "system/allowed_services.h"
#include "system/host.h"

namespace panel::system {

namespace {

using namespace std::chrono_literals;

// Limits of the read-only programs: systemctl answers at once unless systemd
// itself hangs; configuration dumps of large setups take a few seconds.
constexpr auto kShowLimit = 10s;
// Applies to each service's query separately, so a full list can take this long per service.
constexpr auto kListLimit = 30s;
// Shared by the configuration command and the configuration test command.
constexpr auto kConfigLimit = 20s;
// Configuration files beyond this size are not read whole; the text shown is
// cut at kConfigMax anyway.
constexpr size_t kConfigFileMax = 1 << 20;

// Exact, case-sensitive match against the allowed list; serviceDetail relies on it before running
// any program.
bool allowed(const std::string& name) {
  const auto& list = AllowedServices();
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Fills the configuration part of the detail from configView(name). A Command view's output is
// kept even when the command fails, and the error text is used only when there is no output. Every
// pattern's matches go into ConfigFiles. PHPPools views append only the files of the last pattern,
// separated by a blank line, while Files views append every listed file. Files that readText
// cannot read within kConfigFileMax are left out silently. TestOK follows the test command's
// status, and an empty successful output is replaced by a message. cutConfig runs last, over all
// the appended text.
void serviceConfig(agent::Machine& m, const std::string& name, ServiceDetail& d) {
  ConfigView view = configView(name);
  d.ConfigTitle = view.Title;
  if (view.Kind == ConfigView::Text::Command) {
    std::string out;
    auto st = m.Query(kConfigLimit, view.Command[0], {view.Command.begin() + 1, view.Command.end()}, &out);
    d.Config = (!st && out.empty()) ? st.error().text : out;
  }
  for (const auto& pattern : view.Patterns) {
    for (auto& f : globFiles(m, pattern)) d.ConfigFiles.push_back(std::move(f));
  }
  auto appendFile = [&](const std::string& path, const std::string& tail) {
    auto text = readText(m, path, kConfigFileMax);
    if (!text) return;
    d.Config += "# " + path + "\n" + *text + tail;
  };
  if (view.Kind == ConfigView::Text::PHPPools) {
    for (const auto& f : globFiles(m, view.Patterns.back())) appendFile(f, "\n\n");
  } else if (view.Kind == ConfigView::Text::Files) {
    for (const auto& f : d.ConfigFiles) appendFile(f, "\n");
  }
  if (!view.TestCommand.empty()) {
    std::string out;
    auto st = m.Query(kConfigLimit, view.TestCommand[0], {view.TestCommand.begin() + 1, view.TestCommand.end()}, &out);
    d.TestOK = st.has_value();
    d.Test = (!st && out.empty()) ? st.error().text : out;
    if (d.TestOK && d.Test.empty()) d.Test = "Konfiguration ist gültig.";
  }
  d.Config = cutConfig(std::move(d.Config));
}

// Timestamps are relative to now: the service started 26 hours ago and the warning dates from 3
// hours ago. Memory is 48 MiB (48 × 1024 × 1024 = 50331648).
ServiceDetail sampleDetail(const std::string& name) {
  ServiceDetail d;
  Time now = Time::Now();
  d.Name = name;
  d.Description = "Testdienst " + name;
  d.Active = "active";
  d.Sub = "running";
  d.Enabled = "enabled";
  d.Since = Time::Unix(now.UnixSec() - 26 * 3600).Format();
  d.PID = "1234";
  d.Memory = 50331648;
  d.Restarts = "0";
  d.Unit = "/lib/systemd/system/" + name + ".service";
  d.Problems = Time::Unix(now.UnixSec() - 3 * 3600).Strftime("%Y-%m-%dT%H:%M:%S") + " " + name +
               "[1234]: [warn] Beispielwarnung aus dem Testmodus";
  d.ConfigTitle = "Konfiguration (Testmodus)";
  d.Config = "# im Testmodus wird keine echte Konfiguration gelesen\n";
  d.Test = "Konfiguration ist gültig.";
  d.TestOK = true;
  return d;
}

}  // namespace

// Rows follow the order of AllowedServices. In test mode every service is listed as active and
// enabled. Otherwise one systemctl show runs per service, and services whose LoadState is not
// "loaded" are left out, including those whose query failed.
Result<std::vector<ServiceInfo>> listServices(agent::Machine& m, bool test) {
  std::vector<ServiceInfo> rows;
  for (const auto& name : AllowedServices()) {
    if (test) {
      rows.push_back({name, "active", "enabled"});
      continue;
    }
    std::string out;
    // A failure gives empty output: the service is simply not listed.
    (void)m.Query(kListLimit, "systemctl",
                  {"show", name + ".service", "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState"}, &out);
    auto kv = parseKV(out);
    if (kv["LoadState"] != "loaded") continue;
    rows.push_back({name, kv["ActiveState"], kv["UnitFileState"]});
  }
  return rows;
}

// Decoding and checkServiceAction run before the test branch, so test mode refuses the same input.
// In test mode the command is only logged. Outside it the output of systemctl is discarded and
// only the failure is returned.
Status serviceAction(agent::Machine& m, bool test, std::string_view params) {
  ServiceParams p;
  if (auto st = agent::Decode(params, p); !st) return st;
  if (auto st = checkServiceAction(p, AllowedServices()); !st) return st;
  std::vector<std::string> args = {p.Op, p.Name + ".service"};
  if (test) {
    Logf("[test] systemctl {}", go::Join(args, " "));
    return {};
  }
  auto r = m.Run(nullptr, {}, "systemctl", args);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The allowed check comes before test mode and before any program runs. systemctl show takes the
// property list comma-separated. A failed query is an error, and a unit that is not loaded is
// reported as not installed. The journal query collects warnings and worse, at most 60 lines from
// the last 14 days; if it fails, Problems is built from empty text. The configuration is read
// last.
Result<ServiceDetail> serviceDetail(agent::Machine& m, bool test, std::string_view params) {
  ServiceNameParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!allowed(p.Name)) return Fail("unbekannter Dienst");
  const std::string& name = p.Name;
  if (test) return sampleDetail(name);
  std::string unit = name + ".service";
  std::string out;
  auto st = m.Query(kShowLimit, "systemctl",
                    {"show", unit, "-p",
                     "Description,ActiveState,SubState,UnitFileState,ActiveEnterTimestamp,MainPID,"
                     "MemoryCurrent,NRestarts,FragmentPath,LoadState"},
                    &out);
  if (!st) return Failf("Dienst nicht lesbar: {}", st.error().text);
  auto kv = parseKV(out);
  if (kv["LoadState"] != "loaded") return Fail("Dienst ist nicht installiert");
  ServiceDetail d;
  d.Name = name;
  d.Description = kv["Description"];
  d.Active = kv["ActiveState"];
  d.Sub = kv["SubState"];
  d.Enabled = kv["UnitFileState"];
  d.PID = kv["MainPID"];
  d.Restarts = kv["NRestarts"];
  d.Unit = kv["FragmentPath"];
  d.Since = parseSince(kv["ActiveEnterTimestamp"]);
  d.Memory = parseMemory(kv["MemoryCurrent"]);
  std::string journal;
  (void)m.Query(kShowLimit, "journalctl",
                {"-u", unit, "-p", "warning", "-n", "60", "--no-pager", "-o", "short-iso", "--since", "-14d"},
                &journal);
  d.Problems = problemsText(journal);
  serviceConfig(m, name, d);
  return d;
}

}  // namespace panel::system

#pragma once
// The machine's systemd services that the panel lists and acts on
// (services.list, service.action, service.detail). Only the services of
// AllowedServices() can be reached; every other name is refused before any
// program runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/machine.h"
#include "core/error.h"
#include "core/json.h"
#include "system/services_records.h"

namespace panel::system {

// One row of services.list.
struct ServiceInfo {
  std::string Name;
  std::string Active;
  std::string Enabled;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("active", Active);
    v("enabled", Enabled);
  }
  bool operator==(const ServiceInfo&) const = default;
};

// The reply of service.detail.
struct ServiceDetail {
  std::string Name;
  std::string Description;
  std::string Active;
  std::string Sub;
  std::string Enabled;
  std::string Since;  // RFC 3339, empty when unknown
  std::string PID;
  int64_t Memory = 0;
  std::string Restarts;
  std::string Unit;
  std::string Problems;
  std::string ConfigTitle;
  std::string Config;
  std::vector<std::string> ConfigFiles;  // null when empty
  std::string Test;
  bool TestOK = true;
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("description", Description);
    v("active", Active);
    v("sub", Sub);
    v("enabled", Enabled);
    v("since", Since);
    v("pid", PID);
    v("memory", Memory);
    v("restarts", Restarts);
    v("unit", Unit);
    v("problems", Problems);
    v("config_title", ConfigTitle);
    v("config", Config);
    v("config_files", ConfigFiles, json::kNullEmpty);
    v("test", Test);
    v("test_ok", TestOK);
  }
};

// ---- pure steps, tested on captured output ----

// "key=value" lines split at the first "="; lines without "=" are skipped.
std::map<std::string, std::string> parseKV(std::string_view text);
// systemd's "Wed 2026-12-16 15:34:01 CET" as RFC 3339. The zone abbreviation
// of the machine's local zone gives its offset, another alphabetic one counts
// as UTC; anything else gives "".
std::string parseSince(std::string_view ts);
// MemoryCurrent in bytes; 0 for "[not set]", "infinity" and anything over 2^50.
int64_t parseMemory(std::string_view v);
// The journal's output, or "" when it has no entries.
std::string problemsText(std::string_view journal);
// The config text cut to kConfigMax bytes plus the marker.
inline constexpr size_t kConfigMax = 409600;
std::string cutConfig(std::string text);

// The configuration view of one service.
struct ConfigView {
  enum class Text { None, Command, PHPPools, Files };
  std::string Title;
  Text Kind = Text::None;
  std::vector<std::string> Command;  // program and arguments (Kind Command)
  std::vector<std::string> Patterns;
  std::vector<std::string> TestCommand;  // empty: no test
};
ConfigView configView(std::string_view name);

// Whether service.action may act: the refusals in order.
Status checkServiceAction(const ServiceParams& p, const std::vector<std::string>& allowed);

// The actions on machine m; params is the request's JSON.
Result<std::vector<ServiceInfo>> listServices(agent::Machine& m, bool test);
Status serviceAction(agent::Machine& m, bool test, std::string_view params);
Result<ServiceDetail> serviceDetail(agent::Machine& m, bool test, std::string_view params);


}  // namespace panel::system

#pragma once
// The web panel's side of self-updates: the check against the vendor
// server, the online installation that downloads one package per panel start
// and lets the agent's installer run it, the memory that keeps a failed step
// from being started again, and the two scheduled loops (panel updates every
// six hours, operating-system packages when the last check is older than
// twelve hours).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "update/package.h"

namespace panel::web {

class Server;

inline constexpr auto kCheckTimeout = std::chrono::seconds(20);
inline constexpr size_t kCheckMaxBody = 1 << 20;
inline constexpr auto kDownloadTimeout = std::chrono::seconds(900);
inline constexpr size_t kDownloadMax = size_t{500} << 20;
inline constexpr auto kUpdateFirst = std::chrono::seconds(15);
inline constexpr auto kUpdateEvery = std::chrono::hours(6);
inline constexpr auto kContinueWait = std::chrono::minutes(10);
inline constexpr auto kAptFirst = std::chrono::seconds(20);
inline constexpr auto kAptEvery = std::chrono::minutes(30);
inline constexpr auto kAptMaxAge = std::chrono::hours(12);

// Settings keys.
inline constexpr const char* kUpdateInfoKey = "update_info";
inline constexpr const char* kUpdateContinueKey = "update_continue";
inline constexpr const char* kUpdateTriedKey = "update_tried";
inline constexpr const char* kAptResultKey = "apt_result";

struct UpdateStep {
  std::string Type, Version;
  int64_t Level = 0, Requires = 0;
  std::string Notes, URL, File, SHA256;
  int64_t Size = 0;
  template <class V>
  void json(V& v) {
    v("type", Type);
    v("version", Version);
    v("level", Level);
    v("requires", Requires);
    v("notes", Notes);
    v("url", URL);
    v("file", File);
    v("sha256", SHA256);
    v("size", Size);
  }
};

struct UpdateInfo {
  UpdateStep Latest;
  std::vector<UpdateStep> Steps;
  Time Checked;
  std::string Error;
  template <class V>
  void json(V& v) {
    v("latest", Latest);
    v("steps", Steps);
    v("checked", Checked);
    v("error", Error, json::kOmitEmpty);
  }
};

// What an online installation started.
struct OnlineStart {
  UpdateStep step;
  bool more = false;
};

// The online update with its outside calls replaceable: the agent's
// "panel.update" and the waits of the loop.
class Updater {
 public:
  explicit Updater(Server& s);

  std::function<Status(const std::string& file)> startInstall;  // panel.update
  std::function<Result<update::Manifest>(const std::string& path)> inspect;  // update::Inspect
  std::function<void(std::chrono::milliseconds)> sleep;

  // Runs a check, stores its UpdateInfo (also on failure) and returns it with
  // the check's error.
  std::pair<UpdateInfo, Status> CheckUpdates();
  // The stored UpdateInfo without steps at or below the installed level.
  UpdateInfo updateInfo();
  // Downloads, proves and starts the next online step for user.
  Result<OnlineStart> installOnline(const std::string& user);
  // One round of the update loop: continue a multi-step update, or stop it
  // when its last step came back, or just check.
  void Round();

 private:
  Server& s_;
};

// One round of the package-check loop: true when the stored check result
// (the "checked" time of raw apt_result JSON) is older than kAptMaxAge or
// missing.
bool AptCheckDue(const std::string& apt_result, const Time& now);
void AptRound(Server& s);

}  // namespace panel::web

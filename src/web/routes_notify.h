#pragma once
// Routes of the notification settings, and the machine's own events: a
// disk that fills up.
#include <functional>

#include "web/http.h"

namespace panel::web {

class Server;

// GET and POST /api/notifications, POST /api/notifications/test,
// GET /api/notifications/log.
void AddNotifyRoutes(Server& s, Router& r);

// The root file system at this share used or more is told once; below
// kDiskClearPercent the warning is armed again.
inline constexpr double kDiskFullPercent = 90;
inline constexpr double kDiskClearPercent = 85;
// Where the notifier keeps whether the warning was given.
inline constexpr const char* kDiskFullKey = "disk_full";
// One look at the disk: usedPercent gives the share in use (negative when
// unknown).
void DiskCheck(Server& s, const std::function<double()>& usedPercent);
// The share of "/" in use, as df counts it; -1 when unknown.
double RootUsedPercent();

}  // namespace panel::web

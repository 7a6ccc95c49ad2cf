#pragma once
// Installing a package as root: prove it, unpack it into a fresh private
// folder, back up the executable and the state file, run the package's hook,
// replace the executable, restart both services and wait for the new panel
// to answer. Any failure after the backup puts the old executable and state
// file back and restarts the services again.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timeutil.h"
#include "update/proc.h"

namespace panel::update {

// The health check: up to kHealthAttempts requests for /api/health, each
// after kHealthWait and given up after kHealthTimeout.
inline constexpr int kHealthAttempts = 20;
inline constexpr std::chrono::milliseconds kHealthWait{1500};
inline constexpr std::chrono::seconds kHealthTimeout{3};

// What Install does to the machine beyond its own files; tests replace it.
struct InstallEnv {
  std::function<bool()> is_root;
  std::function<Status()> restart;                        // both services
  std::function<bool()> healthy;                          // the new panel answers
  // The panel's user and group, for the state file put back on a rollback;
  // nullopt leaves the owner root.
  std::function<std::optional<FileOwner>()> state_owner;
  Clock clock;
  std::FILE* log = stdout;
};
InstallEnv RealInstallEnv();

// Install with this build's key and the real machine.
Status Install(const std::string& path);
Status InstallWith(const std::string& path, std::string_view key_text, const InstallEnv& env);

// Paths the installer works on, from the directory settings.
std::string InstalledExecutable();  // PANEL_OPT/bin/<slug>
std::string StateFile();            // PANEL_DATA/store.json
std::string UpdateLogPath();        // PANEL_LOG/update.log
std::string UpdatesDir();           // PANEL_DATA/updates
// Makes UpdatesDir with mode 0750 (owner and group only: packages waiting
// there are read by root and must not be read by others), and narrows an
// existing one to that mode.
Status MakeUpdatesDir();

// "2025-03-05 14:07:12  message\n"
std::string LogStamp(const Time& t, std::string_view message);

// Sends GET /api/health to the panel's own address (PANEL_LISTEN or the
// default port on loopback) and answers true on 200 only from a server that
// shows the public key of the panel's own certificate (PanelCertificateFile,
// pinned; the self-signed chain itself is not checked).
bool HealthOnce(std::chrono::milliseconds timeout);
std::string PanelCertificateFile();  // PANEL_ETC/tls/cert.pem
// The pin of a PEM certificate's public key: "sha256//<base64>".
Result<std::string> CertificatePin(const std::string& cert_file);

}  // namespace panel::update

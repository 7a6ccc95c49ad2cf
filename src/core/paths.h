#pragma once
// Directory settings. Each is read from the environment at the moment it is
// needed, so values set later by the environment file are seen everywhere.
// An unset or empty variable means the default: the system directory of its
// kind followed directly by the slug.
#include <string>

namespace panel::paths {

std::string Getenv(const char* name);  // "" when unset

std::string Etc();     // PANEL_ETC,  /etc/redazedivu
std::string Data();    // PANEL_DATA, /var/lib/redazedivu
std::string Log();     // PANEL_LOG,  /var/log/redazedivu
std::string Run();     // PANEL_RUN,  /run/redazedivu
std::string Srv();     // PANEL_SRV,  /srv/redazedivu
std::string Opt();     // PANEL_OPT,  /opt/redazedivu
std::string Socket();  // Run()/agent.sock
std::string Listen();  // PANEL_LISTEN, ":" + DefaultPort()
std::string VendorURL();  // PANEL_VENDOR_URL (trailing "/" cut), build default otherwise

bool DryRun();     // PANEL_DRYRUN exactly "1"
bool TestStats();  // PANEL_TEST_STATS exactly "1"

}  // namespace panel::paths

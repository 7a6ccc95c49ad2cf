#pragma once
// The optional environment file "panel.env" in the configuration directory.
#include <string>

namespace panel {

// Applies NAME=value lines of the file to the process environment. A variable
// that already holds a non-empty value keeps it. A missing or unreadable file
// is ignored; reading stops at a line longer than 64 KiB. Run as root, the
// file is read only when it belongs to root and neither group nor others may
// write it; otherwise a log line says why it was skipped.
void LoadEnvFile(const std::string& path);

// "panel.env" in the directory named by the real environment's PANEL_ETC.
std::string EnvFilePath();

}  // namespace panel

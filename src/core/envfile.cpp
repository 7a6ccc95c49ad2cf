#include "core/envfile.h"

#include <cstdlib>
#include <fstream>

#include "core/goutil.h"
#include "core/paths.h"

namespace panel {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
}

std::string EnvFilePath() { return go::JoinPath({paths::Etc(), "panel.env"}); }

void LoadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    std::string_view l = go::TrimSpace(line);
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(go::TrimSpace(l.substr(0, eq)));
    std::string_view val = go::TrimSpace(l.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    if (name.empty()) continue;
    const char* cur = std::getenv(name.c_str());
    if (cur && *cur) continue;
    ::setenv(name.c_str(), std::string(val).c_str(), 1);
  }
}

}  // namespace panel

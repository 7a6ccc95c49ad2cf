#include "core/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"

namespace panel {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
// The file is read whole; nobody writes a configuration file this large, and
// the bound keeps a mistaken one (a link to a device) from filling memory.
constexpr size_t kMaxFile = 4 << 20;

// Reads the file. Run as root, the file must belong to root and be writable
// by nobody else: every variable in it reaches the root agent and every
// program that it starts. A file that fails is skipped with a log line.
bool readEnvFile(const std::string& path, std::string* out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  bool ok = ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && ::geteuid() == 0) {
    if (st.st_uid != 0) {
      Logf("{} wird nicht gelesen: die Datei gehört nicht root (uid {})", path, st.st_uid);
      ok = false;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      Logf("{} wird nicht gelesen: die Datei ist für Gruppe oder andere beschreibbar (Modus {:04o})", path,
           st.st_mode & 07777);
      ok = false;
    }
  }
  if (ok) {
    auto text = ReadFdLimit(fd.fd, kMaxFile);
    if (text) *out = std::move(*text);
    ok = text.has_value();
  }
  return ok;
}

}  // namespace

std::string EnvFilePath() { return go::JoinPath({paths::Etc(), "panel.env"}); }

void LoadEnvFile(const std::string& path) {
  std::string text;
  if (!readEnvFile(path, &text)) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // A last line cut off by the size bound is not applied.
    if (nl == std::string_view::npos && text.size() >= kMaxFile) break;
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    std::string_view l = go::TrimSpace(line);
    if (l.empty() || l[0] == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(go::TrimSpace(l.substr(0, eq)));
    std::string_view val = go::TrimSpace(l.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    const char* cur = std::getenv(name.c_str());
    if (cur && *cur) continue;
    ::setenv(name.c_str(), std::string(val).c_str(), 1);
  }
}

}  // namespace panel

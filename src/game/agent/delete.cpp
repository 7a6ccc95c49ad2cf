// Deletion of a game server: units gone, user gone, port rules gone, and the
// server's files kept in an archive folder that only root can enter.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "agent/registry.h"
#include "agent/runner.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "game/agent/create.h"
#include "game/agent/running.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

struct DeleteParams {
  std::string ID;
  int64_t Port = 0;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("port", Port);
  }
};

// Makes path and its missing parents with mode (the umask does not apply to
// the final folder).
Status mkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) return {};
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return Failf("mkdir {}: {}", p.parent_path().string(), ec.message());
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", path, std::strerror(errno));
  ::chmod(path.c_str(), mode);
  return {};
}

}  // namespace

Result<DeleteResult> deleteAction(std::string_view params) {
  DeleteParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  const std::string unit = unitName(p.ID);

  (void)panel::agent::Run(nullptr, {}, "systemctl", {"disable", "--now", unit + ".service", unit + ".socket"});
  panel::agent::RemoveFile(serviceUnitFile(p.ID));
  panel::agent::RemoveFile(socketUnitFile(p.ID));
  (void)panel::agent::Run(nullptr, {}, "systemctl", {"daemon-reload"});

  const std::string serverDir = dir(p.ID);
  const std::string archive = archivePath(p.ID, Time::Now());
  if (paths::DryRun()) {
    Logf("[test] verschiebe {} nach {}", serverDir, archive);
  } else {
    struct stat st{};
    if (::lstat(serverDir.c_str(), &st) == 0) {
      if (auto s = mkdirAll(deletedRoot(), 0700); !s) return std::unexpected(s.error());
      if (std::rename(serverDir.c_str(), archive.c_str()) != 0) {
        return Failf("rename {} {}: {}", serverDir, archive, std::strerror(errno));
      }
    }
  }

  (void)panel::agent::Run(nullptr, {}, "userdel", {userName(p.ID)});
  if (p.Port > 0 && ufwActive()) {
    (void)panel::agent::Run(nullptr, {}, "ufw", {"delete", "allow", std::to_string(p.Port) + "/tcp"});
    (void)panel::agent::Run(nullptr, {}, "ufw", {"delete", "allow", std::to_string(p.Port) + "/udp"});
  }
  return DeleteResult{archive};
}

}  // namespace panel::game::agent

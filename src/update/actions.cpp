/*
 * Starts a panel update from an uploaded package and reads the tail of the update log, and
 * registers both as agent actions. panelUpdate checks the package name and that the file exists.
 * It then hands the installed executable's update command to systemd-run as a transient unit whose
 * output is appended to the update log. The action returns the unit name at once, without waiting
 * for the update to finish. panelUpdateLog reads the last part of that same log, so a caller can
 * follow the update by polling.
 */
#include "update/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "agent/machine.h"
#include "agent/registry.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "update/install.h"

namespace panel::update {

// Accepts a .zip name with a 1 to 120 character stem of ASCII letters, digits, '.', '_' and '-';
// no slash can occur, so the joined path is a direct entry of UpdatesDir().
bool ValidPackageName(std::string_view name) {
  if (!name.ends_with(".zip")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.empty() || stem.size() > 120) return false;
  for (char c : stem)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

Result<UpdateReply> panelUpdate(agent::Machine& m, bool test, std::string_view params) {
  UpdateParams p;
  if (auto st = agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidPackageName(p.File)) return Fail("ungültiger Dateiname");
  std::string pkg = go::JoinPath({UpdatesDir(), p.File});
  struct stat sb;
  if (::stat(pkg.c_str(), &sb) != 0) return Fail("Update-Datei nicht gefunden");
  // The unit name is Slug plus the current Unix seconds. Test mode returns the same name, so the
  // reply looks the same whether or not the update was started.
  UpdateReply r{fmt::format("{}-update-{}", Slug, static_cast<long long>(std::time(nullptr)))};
  // --collect lets systemd remove the unit even if it fails, and both output streams are appended
  // to the log that panelUpdateLog reads.
  const std::vector<std::string> args = {"--unit=" + r.Unit,
                                         "--collect",
                                         "--property=StandardOutput=append:" + UpdateLogPath(),
                                         "--property=StandardError=append:" + UpdateLogPath(),
                                         InstalledExecutable(),
                                         "update",
                                         pkg};
  if (test) {
    Logf("[test] systemd-run {}", go::Join(args, " "));
    return r;
  }
  auto out = m.Run(nullptr, {}, "systemd-run", args);
  if (!out) return std::unexpected(out.error());
  return r;
}

LogReply panelUpdateLog() {
  LogReply r;
  Fd fd(::open(UpdateLogPath().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return r;
  struct stat sb;
  if (::fstat(fd.fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
    // Starts kLogTail bytes before the end, or at 0 for a shorter file; a missing file, a
    // non-regular file or a failed seek all give an empty Log.
    off_t from = sb.st_size > static_cast<off_t>(kLogTail) ? sb.st_size - static_cast<off_t>(kLogTail) : 0;
    if (::lseek(fd.fd, from, SEEK_SET) == from) r.Log = ReadFdLimit(fd.fd, kLogTail).value_or("");
  }
  return r;
}

void Register() {
  agent::Handle("panel.update", agent::OnHost(panelUpdate));
  // The log action takes no parameters and ignores the request text.
  agent::Handle("panel.updatelog", [](std::string_view) -> Result<LogReply> { return panelUpdateLog(); });
}

}  // namespace panel::update

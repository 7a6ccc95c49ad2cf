// admin passwd <name> [pass]: creates a login or sets its password.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/commands.h"
#include "core/fd.h"
#include "core/goutil.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/random.h"
#include "store/store.h"

namespace panel::cli {

namespace {

constexpr size_t kMaxNameBytes = 32;
constexpr size_t kMinPasswordBytes = 10;
constexpr size_t kRandomPasswordBytes = 12;  // 16 characters in base64

bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return name.find_first_of(" \t:/") == std::string::npos;
}

// 16 letters and digits from 12 random bytes.
Result<std::string> randomPassword() {
  auto raw = RandomBytes(kRandomPasswordBytes);
  if (!raw) return std::unexpected(raw.error());
  std::string p = Base64Std(*raw, false);
  std::replace(p.begin(), p.end(), '+', 'x');
  std::replace(p.begin(), p.end(), '/', 'y');
  return p;
}

// Runs systemctl with args; in test mode it is only logged and reads as
// failed, like every system command there.
bool systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (paths::DryRun()) {
    Logf("[test] {}", go::Join(argv, " "));
    return false;
  }
  ProcessOptions o;
  o.output = ProcessOptions::Output::Discard;
  return RunProcess(argv, o).error.empty();
}

// Gives the freshly rewritten store file back to the panel's user. The data
// directory belongs to that user, so the file is opened without following a
// link and must be a plain file with a single name; anything else is left
// alone rather than handing some other file to the panel's user.
void giveStoreToPanelUser(const std::string& path) {
  struct passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(Slug, &pw, buf.data(), buf.size(), &found) != 0 || !found) return;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    while (::fchown(fd.fd, pw.pw_uid, pw.pw_gid) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace

Status adminPasswd(const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  if (!validName(name)) return Fail("ungültiger Benutzername");
  std::string password;
  if (args.size() > 1) {
    password = args[1];
  } else {
    auto p = randomPassword();
    if (!p) return std::unexpected(p.error());
    password = *p;
  }
  if (password.size() < kMinPasswordBytes) return Fail("Passwort muss mindestens 10 Zeichen haben");

  // The running web panel owns the file and would overwrite it: stop it for
  // the change (only root may).
  bool root = ::geteuid() == 0;
  bool wasActive = root && systemctl({"is-active", "--quiet", Slug});
  if (wasActive) systemctl({"stop", Slug});

  auto s = store::Store::Open(paths::Data());
  if (!s) return std::unexpected(s.error());
  auto st = (*s)->Update([&](store::Data& d) -> Status {
    if (auto r = d.SetPassword(name, "admin", password); !r) return r;
    // A password set here is often one that leaked: whoever used it is
    // logged out.
    std::erase_if(d.Sessions, [&](const auto& kv) { return kv.second.User == name; });
    d.Log("system", "Passwort für " + name + " über die Kommandozeile gesetzt");
    return {};
  });
  if (!st) return st;

  if (root) {
    giveStoreToPanelUser((*s)->Path());
    if (wasActive) systemctl({"start", Slug});
  }
  std::printf("Benutzer: %s\nPasswort: %s\n", name.c_str(), password.c_str());
  return {};
}

}  // namespace panel::cli

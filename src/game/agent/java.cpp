#include "game/agent/java.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <vector>

#include "agent/machine.h"
#include "core/goutil.h"

namespace panel::game::agent {
namespace {

// "java -version" starts a JVM: a second or two on a small machine.
constexpr std::chrono::milliseconds kJavaVersionTimeout{20000};
// Changes user and group before it starts the program (util-linux, always
// present); named by its path, as PATH may be anything.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr unsigned kNobody = 65534;

// The leading decimal number of s, -1 when s does not start with a digit.
int leadingNumber(std::string_view s) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : -1;
}

}  // namespace

int requiredJava(std::string_view version, int stated) {
  if (stated > 0) return stated;
  std::vector<std::string> parts = go::Split(version, ".");
  int major = parts.empty() ? -1 : leadingNumber(parts[0]);
  if (major < 0 || std::to_string(major) != parts[0]) return 0;  // "25w14a" and the like
  if (major != 1) return major >= 2 ? 21 : 0;
  int minor = parts.size() > 1 ? leadingNumber(parts[1]) : -1;
  int patch = parts.size() > 2 ? leadingNumber(parts[2]) : 0;
  if (minor < 0) return 0;
  if (minor > 20 || (minor == 20 && patch >= 5)) return 21;
  if (minor >= 18) return 17;
  if (minor == 17) return 16;
  return 8;
}

int parseJavaVersion(std::string_view out) {
  size_t at = out.find("version \"");
  if (at == std::string_view::npos) return 0;
  std::string_view v = out.substr(at + 9);
  if (v.starts_with("1.")) v.remove_prefix(2);
  int major = leadingNumber(v);
  return major > 0 ? major : 0;
}

Result<int> javaMajor(Machine& m, const std::string& bin) {
  std::string out;
  auto st = m.Query(kJavaVersionTimeout, bin, {"-version"}, &out);
  int major = parseJavaVersion(out);
  if (major > 0) return major;
  if (!st) return std::unexpected(st.error());
  return Fail(bin + " -version nennt keine Version");
}

Result<int> javaMajorUnprivileged(Machine& m, const std::string& bin) {
  if (::geteuid() != 0) return javaMajor(m, bin);
  uid_t uid = kNobody;
  gid_t gid = kNobody;
  if (const passwd* pw = ::getpwnam("nobody")) {
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  std::string out;
  auto st = m.Query(kJavaVersionTimeout, kSetpriv,
                    {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups",
                     "--no-new-privs", "--", bin, "-version"},
                    &out);
  int major = parseJavaVersion(out);
  if (major > 0) return major;
  if (!st) return std::unexpected(st.error());
  return Fail(bin + " -version nennt keine Version");
}

}  // namespace panel::game::agent

/*
 * Checks a game server's definition and derives every name and path of a server from its
 * six-character ID. validate trims the name, checks the fields in a fixed order and returns the
 * first failure. The ID is checked first, so no later step sees an unchecked ID. The path helpers
 * read the server root again on each call and join the ID into it. javaBin looks for the Java
 * executable in the bundled folder, then in the absolute PATH entries, then falls back to a fixed
 * path.
 */
#include "game/agent/spec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"

namespace panel::game::agent {

namespace {

// Only lower-case ASCII letters and digits; lowerAlnum serves IDs and versions, lowerHex the image
// ID and its SHA.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool lowerHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// True only for exactly n characters, each accepted by ok.
bool allOf(std::string_view s, size_t n, bool (*ok)(char)) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}

// True when s contains a C0 or C1 control character (U+0000–U+001F,
// U+007F–U+009F). C1 characters are two bytes in UTF-8: C2 80 … C2 9F.
bool hasControl(std::string_view s) {
  // Works on single bytes, so a C1 character is caught by the lead byte 0xC2 and the byte after
  // it: "a\xc2\x85" fails, while the non-breaking space C2 A0 passes because A0 is above 9F.
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable file counts; any one execute bit
  // (owner, group or others) is enough.
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

bool ValidID(std::string_view id) { return allOf(id, 6, lowerAlnum); }

bool ValidVersion(std::string_view v) {
  if (v == "latest") return true;
  // Apart from "latest", the version must start with a digit and is at most 31 bytes: "1" plus 30
  // dots passes, one more dot fails. The rest may be lower-case letters, digits, dots and hyphens,
  // so "v1.21", "1.21_1" and "1/../2" fail.
  if (v.empty() || v.size() > 31 || v[0] < '0' || v[0] > '9') return false;
  for (char c : v.substr(1))
    if (!(lowerAlnum(c) || c == '.' || c == '-')) return false;
  return true;
}

Status validate(Spec& s) {
  // Trimming comes before every check, so a name of only blanks becomes empty and fails the length
  // rule.
  s.Name = std::string(go::TrimSpace(s.Name));
  if (!ValidID(s.ID)) return Fail("ungültige Server-ID");
  // The limit counts bytes, not characters: twenty "ä" (two bytes each) make 40 and pass,
  // twenty-one make 42 and fail.
  if (s.Name.empty() || s.Name.size() > 40 || hasControl(s.Name)) return Fail("Name muss 1–40 Zeichen haben");
  if (s.Game != "paper" && s.Game != "vanilla") return Fail("unbekanntes Spiel");
  if (!ValidVersion(s.Version)) return Fail("ungültige Version");
  if (s.RAM < 512 || s.RAM > 65536) return Fail("Arbeitsspeicher muss zwischen 512 MB und 64 GB liegen");
  if (s.Port < 1024 || s.Port > 65535) return Fail("Port muss zwischen 1024 und 65535 liegen");
  if (!s.EULA) return Fail("die Minecraft-EULA muss akzeptiert werden");
  // Without an image ID the SHA is not checked at all. With one, the ID needs 16 and the SHA 64
  // lower-case hex characters.
  if (s.ImageID.empty()) return {};
  if (!allOf(s.ImageID, 16, lowerHex) || !allOf(s.ImageSHA, 64, lowerHex)) return Fail("ungültiges Image");
  return {};
}

std::string srvRoot() { return paths::Srv(); }
std::string serversRoot() { return go::JoinPath({srvRoot(), "servers"}); }
std::string deletedRoot() { return go::JoinPath({srvRoot(), ".deleted"}); }

std::string userName(std::string_view id) { return "gs_" + std::string(id); }
std::string serverDir(std::string_view id) { return go::JoinPath({srvRoot(), "servers", id}); }
std::string unitName(std::string_view id) { return std::string(Slug) + "-gs-" + std::string(id); }
std::string socketUnitFile(std::string_view id) { return "/etc/systemd/system/" + unitName(id) + ".socket"; }
std::string serviceUnitFile(std::string_view id) { return "/etc/systemd/system/" + unitName(id) + ".service"; }
std::string fifoDir() { return "/run/" + std::string(Slug) + "-gs"; }
std::string fifoPath(std::string_view id) { return fifoDir() + "/" + std::string(id) + ".stdin"; }
std::string jarPath(std::string_view id) { return go::JoinPath({serverDir(id), "server.jar"}); }
std::string propertiesPath(std::string_view id) { return go::JoinPath({serverDir(id), "server.properties"}); }
std::string eulaPath(std::string_view id) { return go::JoinPath({serverDir(id), "eula.txt"}); }

std::string archivePath(std::string_view id, const Time& t) {
  return go::JoinPath({deletedRoot(), std::string(id) + "-" + t.Local().Strftime("%Y%m%d-%H%M%S")});
}

std::string javaBin() {
  std::string bundled = go::JoinPath({paths::Opt(), "java", "bin", "java"});
  struct stat st {};
  // The bundled file needs only to exist; the PATH entries below must also be executable.
  if (stat(bundled.c_str(), &st) == 0) return bundled;
  // Only absolute entries of the search path count: the path found is written
  // into a unit file, where a relative one would mean something else.
  for (const auto& d : go::Split(paths::Getenv("PATH"), ":")) {
    if (d.empty() || d[0] != '/') continue;
    std::string cand = go::JoinPath({d, "java"});
    if (isExecutableFile(cand)) return cand;
  }
  // Returned without a check, so the caller always gets a path.
  return "/usr/bin/java";
}

}  // namespace panel::game::agent

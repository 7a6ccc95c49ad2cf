// gs.settings.get and gs.settings.set: the keys of a server's
// "server.properties", with the rules of the common ones.
#include "game/agent/settings.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "agent/machine.h"
#include "agent/records.h"
#include "agent/registry.h"
#include "core/log.h"
#include "game/agent/properties.h"
#include "game/agent/spec.h"
#include "game/agent/userfile.h"

namespace panel::game::agent {
namespace {

// The message of checkKey cuts a rejected key to kMaxKeyBytes.
constexpr size_t kMaxKeyBytes = 100;
constexpr size_t kMaxValueBytes = 4096;
constexpr const char* kFile = "server.properties";

// What test mode shows: a file as a fresh server writes it.
constexpr const char* kSampleProperties =
    "#Minecraft server properties\n"
    "#Thu Dec 17 09:00:00 UTC 2026\n"
    "allow-flight=false\n"
    "difficulty=easy\n"
    "enable-command-block=false\n"
    "enable-rcon=false\n"
    "enforce-whitelist=false\n"
    "gamemode=survival\n"
    "hardcore=false\n"
    "level-name=world\n"
    "level-seed=\n"
    "max-players=20\n"
    "motd=Survival mit Freunden\n"
    "online-mode=true\n"
    "pvp=true\n"
    "query.port=25565\n"
    "server-port=25565\n"
    "simulation-distance=10\n"
    "spawn-monsters=true\n"
    "spawn-protection=16\n"
    "view-distance=10\n"
    "white-list=false\n";

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx); "é" is two bytes but one, so
// the 100 and 150 limits count characters.
size_t runes(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string quoted(std::string_view s) { return "\u201e" + std::string(s) + "\u201c"; }

// Only a whole decimal number passes: from_chars must consume every byte and must not overflow, so
// "" and "10x" fail. With bounds 3 and 32, "33" fails.
bool inRange(std::string_view v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return !v.empty() && ec == std::errc() && p == v.data() + v.size() && n >= lo && n <= hi;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

constexpr std::string_view kBoolKeys[] = {"hardcore",       "pvp",         "online-mode",   "white-list",
                                          "enforce-whitelist", "allow-flight", "spawn-monsters", "enable-command-block"};

// A key with its own rule is checked by that rule. A key without one, or whose rule passed, then
// meets the general byte cap and control-character check. motd returns early so its allowed line
// break is not refused there.
Status checkValue(std::string_view key, std::string_view v) {
  for (auto k : kBoolKeys) {
    if (k == key && !oneOf(v, {"true", "false"})) return Failf("{} muss true oder false sein", key);
  }
  if (key == "difficulty" && !oneOf(v, {"peaceful", "easy", "normal", "hard"})) {
    return Fail("difficulty muss peaceful, easy, normal oder hard sein");
  }
  if (key == "gamemode" && !oneOf(v, {"survival", "creative", "adventure", "spectator"})) {
    return Fail("gamemode muss survival, creative, adventure oder spectator sein");
  }
  if (key == "max-players" && !inRange(v, 1, 1000)) return Fail("max-players muss zwischen 1 und 1000 liegen");
  if ((key == "view-distance" || key == "simulation-distance") && !inRange(v, 3, 32)) {
    return Failf("{} muss zwischen 3 und 32 liegen", key);
  }
  if (key == "spawn-protection" && !inRange(v, 0, 10000)) {
    return Fail("spawn-protection muss zwischen 0 und 10000 liegen");
  }
  if (key == "level-name") {
    // the world's folder below the server folder
    bool ok = !v.empty() && v.size() <= 64 && v.front() != '.' && v.front() != ' ' && v.back() != ' ';
    for (char c : v) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == ' ');
    }
    if (!ok) return Fail("level-name: 1–64 Zeichen aus Buchstaben A–Z, Ziffern, Leerzeichen, _ - . (nicht am Anfang)");
  }
  if (key == "level-seed" && runes(v) > 100) return Fail("level-seed darf höchstens 100 Zeichen haben");
  if (key == "motd") {
    // one line break is the game's second line of the message
    if (hasControlChar(v, "\n") || std::count(v.begin(), v.end(), '\n') > 1 || runes(v) > 150) {
      return Fail("motd: höchstens 150 Zeichen in höchstens zwei Zeilen, keine Steuerzeichen");
    }
    return {};
  }
  if (v.size() > kMaxValueBytes || hasControlChar(v)) {
    return Failf("Wert von {} ungültig: höchstens {} Bytes, keine Steuerzeichen", quoted(key), kMaxValueBytes);
  }
  return {};
}

// Refuses empty or overlong keys, control characters and spaces at either end, then any key the
// panel sets itself.
Status checkKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || hasControlChar(key) || key.front() == ' ' || key.back() == ' ') {
    return Failf("ungültiger Schlüssel {}", quoted(key.substr(0, kMaxKeyBytes)));
  }
  if (PanelOwnedKey(key)) return Failf("{} wird vom Panel verwaltet und kann hier nicht geändert werden", key);
  return {};
}

// Test mode never touches the disk. An empty optional means there is no file yet, which
// settingsGetAction reports as Missing.
Result<std::optional<std::string>> readProperties(bool test, const std::string& id) {
  if (test) return std::optional<std::string>(kSampleProperties);
  return readUserFile(serverDir(id), kFile, kMaxPropertiesFile);
}

}  // namespace

// Counts C0 controls and DEL unless they are listed in except, and also C1 controls in their UTF-8
// form, 0xC2 followed by 0x80–0x9F; for example, the bytes C2 85 count.
bool hasControlChar(std::string_view s, std::string_view except) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 || b == 0x7f) && except.find(s[i]) == std::string_view::npos) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      auto c = static_cast<unsigned char>(s[i + 1]);
      if (c >= 0x80 && c <= 0x9f) return true;
    }
  }
  return false;
}

Status checkSetting(std::string_view key, std::string_view value) {
  if (auto st = checkKey(key); !st) return st;
  return checkValue(key, value);
}

Result<std::string> applySettings(const std::optional<std::string>& text, const SettingsChange& c) {
  // The number of changes is limited first. Then every set and removed key is checked before the
  // file is parsed, so one bad entry rejects the whole change and nothing is applied.
  if (c.Set.size() + c.Remove.size() > kMaxSettingChanges) return Fail("zu viele Änderungen auf einmal");
  for (const auto& s : c.Set) {
    if (auto st = checkSetting(s.Key, s.Value); !st) return std::unexpected(st.error());
  }
  for (const auto& k : c.Remove) {
    if (auto st = checkKey(k); !st) return std::unexpected(st.error());
  }
  // A missing file parses as empty. Sets are applied before removes.
  PropFile f = PropFile::Parse(text.value_or(""));
  for (const auto& s : c.Set) f.Set(s.Key, s.Value);
  for (const auto& k : c.Remove) f.Remove(k);
  std::string out = f.Render();
  // The limit applies to the rendered result, since the sets can make the file larger than it was
  // when read.
  if (out.size() > kMaxPropertiesFile) return Fail("server.properties würde zu groß");
  return out;
}

Result<SettingsReply> settingsGetAction(panel::agent::Machine&, bool test, std::string_view params) {
  panel::agent::IDParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  auto text = readProperties(test, p.ID);
  if (!text) return std::unexpected(text.error());
  SettingsReply out;
  out.Missing = !text->has_value();
  // Entries comes from the parsed file; Missing tells an absent file apart from an empty one.
  for (auto& [k, v] : PropFile::Parse(text->value_or("")).Entries()) out.Entries.push_back({k, v});
  return out;
}

Status settingsSetAction(panel::agent::Machine&, bool test, std::string_view params) {
  SettingsChange c;
  if (auto st = panel::agent::Decode(params, c); !st) return st;
  if (!ValidID(c.ID)) return Fail("ungültige Server-ID");
  auto text = readProperties(test, c.ID);
  if (!text) return std::unexpected(text.error());
  auto out = applySettings(*text, c);
  if (!out) return std::unexpected(out.error());
  // Test mode validates and renders exactly as the real path does, but only logs the path and size
  // instead of writing.
  if (test) {
    Logf("[test] schreibe {} ({} Bytes)", propertiesPath(c.ID), out->size());
    return {};
  }
  return writeUserFile(serverDir(c.ID), kFile, *out);
}

}  // namespace panel::game::agent

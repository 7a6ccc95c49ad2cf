#pragma once
// The records of the settings actions (gs.settings.get, gs.settings.set)
// that the web panel sends or reads: the keys of a server's
// "server.properties". On the core alone, so the web panel shares them
// without linking the actions.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace panel::game::agent {

// The keys the panel owns: the game port comes from the panel's record (and
// the firewall opens only that one); the RCON and query ports are listeners
// the panel does not open. They are shown, never changed through the form.
inline constexpr std::array<std::string_view, 3> kPanelOwnedKeys = {"server-port", "rcon.port", "query.port"};

inline bool PanelOwnedKey(std::string_view key) {
  for (auto k : kPanelOwnedKeys) {
    if (k == key) return true;
  }
  return false;
}

// One key and its value, decoded (UTF-8).
struct Setting {
  std::string Key;
  std::string Value;
  template <class V>
  void json(V& v) {
    v("key", Key);
    v("value", Value);
  }
  bool operator==(const Setting&) const = default;
};

// Reply of gs.settings.get: every key once, in the file's order (the last
// line of a key gives its value), and whether the file exists at all.
struct SettingsReply {
  std::vector<Setting> Entries;
  bool Missing = false;
  template <class V>
  void json(V& v) {
    v("entries", Entries);
    v("missing", Missing, json::kOmitEmpty);
  }
};

// gs.settings.set: keys to set (added when missing) and keys to remove; every
// other line of the file stays as it is.
struct SettingsChange {
  std::string ID;
  std::vector<Setting> Set;
  std::vector<std::string> Remove;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("set", Set);
    v("remove", Remove);
  }
};

}  // namespace panel::game::agent

#pragma once
// The settings of a game server: its "server.properties", read and changed
// key by key (gs.settings.get, gs.settings.set). The file lies in the game
// user's folder and is read as hostile (userfile.h); the keys the panel owns
// (kPanelOwnedKeys) are never changed here.
#include <string>
#include <string_view>

#include "core/error.h"
#include "game/agent/settings_records.h"

namespace panel::agent {
class Machine;
}  // namespace panel::agent

namespace panel::game::agent {

// Largest "server.properties" read or written; real ones are a few KiB.
inline constexpr size_t kMaxPropertiesFile = 1 << 20;
// Most keys one change may name.
inline constexpr size_t kMaxSettingChanges = 200;

// True when s holds a control character (U+0000–U+001F, U+007F–U+009F; in
// UTF-8 the C1 ones are C2 80 … C2 9F) other than those in except.
bool hasControlChar(std::string_view s, std::string_view except = {});

// Checks one key and value of a change: the key (1–100 bytes, no control
// characters or surrounding blanks, not owned by the panel) and the value
// (at most 4096 bytes, no control characters; the common keys of the form
// have their own rules: true/false, a word of a list, a number in a range).
// The error is the German text the form shows.
Status checkSetting(std::string_view key, std::string_view value);

// The changed file text for text (nullopt: no file yet) after c; checks every
// key and value first.
Result<std::string> applySettings(const std::optional<std::string>& text, const SettingsChange& c);

Result<SettingsReply> settingsGetAction(panel::agent::Machine& m, bool test, std::string_view params);
Status settingsSetAction(panel::agent::Machine& m, bool test, std::string_view params);

}  // namespace panel::game::agent

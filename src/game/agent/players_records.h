#pragma once
// The records of the player-list actions (gs.players.lists,
// gs.players.change) that the web panel sends or reads: whitelist,
// operators, bans of names and addresses, the players the server has seen.
// On the core alone, so the web panel shares them without linking the
// actions.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace panel::game::agent {

// A player name as the game accepts it: 3–16 of A–Z, a–z, 0–9 and _. The
// panel checks it before a name goes into a profile request, the agent before
// it goes into a console line or a file.
inline bool ValidPlayerName(std::string_view name) {
  return name.size() >= 3 && name.size() <= 16 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case from that form or from
// 32 hexadecimal digits (the profile service's form); nullopt for anything
// else.
inline std::optional<std::string> NormalUUID(std::string_view u) {
  std::string hex;
  if (u.size() == 36) {
    for (size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (u[i] != '-') return std::nullopt;
      } else {
        hex += u[i];
      }
    }
  } else if (u.size() == 32) {
    hex = std::string(u);
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// A player of the whitelist or of the server's user cache.
struct ListedPlayer {
  std::string Name;
  std::string UUID;
  std::string Seen;  // user cache only: when its entry expires (the game's own time text)
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("uuid", UUID);
    v("seen", Seen, json::kOmitEmpty);
  }
};

// An operator and its permission level (1–4).
struct OpEntry {
  std::string Name;
  std::string UUID;
  int64_t Level = 0;
  bool Bypass = false;  // may join a full server
  template <class V>
  void json(V& v) {
    v("name", Name);
    v("uuid", UUID);
    v("level", Level);
    v("bypass", Bypass);
  }
};

// A ban of a name (Name, UUID) or of an address (IP).
struct BanEntry {
  std::string Name;
  std::string UUID;
  std::string IP;
  std::string Reason;
  std::string Source;
  std::string Created;
  std::string Expires;
  template <class V>
  void json(V& v) {
    v("name", Name, json::kOmitEmpty);
    v("uuid", UUID, json::kOmitEmpty);
    v("ip", IP, json::kOmitEmpty);
    v("reason", Reason);
    v("source", Source);
    v("created", Created);
    v("expires", Expires);
  }
};

// Reply of gs.players.lists. A list file that cannot be read (broken JSON,
// a link, too large) leaves its list empty and names the file in Problems.
struct PlayerLists {
  bool Running = false;
  bool OnlineMode = true;
  int64_t OpLevel = 4;  // op-permission-level: what "op" gives on a running server
  std::vector<ListedPlayer> Whitelist;
  std::vector<OpEntry> Ops;
  std::vector<BanEntry> Bans;
  std::vector<BanEntry> IPBans;
  std::vector<ListedPlayer> Known;  // newest first
  std::vector<std::string> Problems;
  template <class V>
  void json(V& v) {
    v("running", Running);
    v("online_mode", OnlineMode);
    v("op_level", OpLevel);
    v("whitelist", Whitelist);
    v("ops", Ops);
    v("bans", Bans);
    v("ip_bans", IPBans);
    v("known", Known);
    v("problems", Problems);
  }
};

// The changes of gs.players.change (Op) and what each takes:
//   whitelist-add, whitelist-remove, deop, pardon: Name
//   op: Name, Level (1–4; 0 = the server's op-permission-level)
//   ban, kick: Name, Reason (optional)
//   ban-ip: IP, Reason (optional); pardon-ip: IP
// UUID: the player's id from the profile service, for a stopped server in
// online mode (the agent asks for it with NeedProfile).
struct PlayerChange {
  std::string ID;
  std::string Op;
  std::string Name;
  std::string IP;
  std::string Reason;
  int64_t Level = 0;
  std::string UUID;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("op", Op);
    v("name", Name, json::kOmitEmpty);
    v("ip", IP, json::kOmitEmpty);
    v("reason", Reason, json::kOmitEmpty);
    v("level", Level, json::kOmitEmpty);
    v("uuid", UUID, json::kOmitEmpty);
  }
};

// Reply of gs.players.change: done through the console or the files, or
// NeedProfile: the server is stopped and in online mode, the player is not
// in its user cache, and the change needs the player's id, which the panel
// fetches from the profile service and sends along in a second call.
struct PlayerChangeReply {
  bool Done = false;
  bool NeedProfile = false;
  std::string Via;  // "console" or "file"
  template <class V>
  void json(V& v) {
    v("done", Done);
    v("need_profile", NeedProfile, json::kOmitEmpty);
    v("via", Via, json::kOmitEmpty);
  }
};

}  // namespace panel::game::agent

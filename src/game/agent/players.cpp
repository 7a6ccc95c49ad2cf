// gs.players.lists and gs.players.change: whitelist, operators, bans and
// kicks, through the console of a running server or in the JSON files of a
// stopped one.
#include "game/agent/players.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include "agent/machine.h"
#include "agent/records.h"
#include "agent/registry.h"
#include "core/identity.h"
#include "core/log.h"
#include "game/agent/properties.h"
#include "game/agent/running.h"
#include "game/agent/settings.h"
#include "game/agent/spec.h"
#include "game/agent/userfile.h"

namespace panel::game::agent {
namespace {

namespace bj = boost::json;

// The game's list files in the server folder; usercache.json is only read.
constexpr const char* kWhitelist = "whitelist.json";
constexpr const char* kOps = "ops.json";
constexpr const char* kBans = "banned-players.json";
constexpr const char* kIPBans = "banned-ips.json";
constexpr const char* kUserCache = "usercache.json";
// What the game writes for a ban without a reason.
constexpr const char* kDefaultReason = "Banned by an operator.";

// Wraps s in the typographic quote pair the German messages use.
std::string quoted(std::string_view s) { return "\u201e" + std::string(s) + "\u201c"; }

// The game's time form in ban lists: "2026-12-17 10:33:20 +0100".
std::string banTime(const Time& t) {
  // The offset is in seconds. For example, 3600 gives "+0100", and -16200 gives "-0430" (4 hours,
  // 270 % 60 = 30 minutes).
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return t.Strftime("%Y-%m-%d %H:%M:%S ") + fmt::format("{}{:02}{:02}", sign, off / 3600, off / 60 % 60);
}

// Compares byte by byte without regard to ASCII case; names of different length never match.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// True for every change except the IP ones, kick included.
bool needsName(std::string_view op) { return op != "ban-ip" && op != "pardon-ip"; }
// The changes whose entry carries the player's id.
bool needsUUID(std::string_view op) { return op == "whitelist-add" || op == "op" || op == "ban"; }

// A missing member or one that is not a string gives "".
std::string str(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

// A uint64 above INT64_MAX is clamped to it. A missing member or any other type (such as a double)
// gives 0.
int64_t num(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(it->value().get_uint64(), INT64_MAX));
  return 0;
}

// A list file's array; an absent file is an empty one. Anything but an array
// is an error: the file is then neither shown nor rewritten.
Result<bj::array> parseList(const std::optional<std::string>& text, std::string_view file) {
  // A file holding only whitespace also counts as an empty list.
  if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) return bj::array{};
  boost::system::error_code ec;
  bj::value v = bj::parse(*text, ec);
  // Callers pass this error on, so a damaged file is reported and never overwritten.
  if (ec || !v.is_array()) return Failf("{} ist beschädigt (kein JSON-Array) und wird nicht verändert", file);
  return std::move(v.as_array());
}

// Indented, with a final line feed, as the rewritten file's content.
std::string render(const bj::array& a) {
  return json::MarshalIndent(json::Value(a)) + "\n";
}

bool sameEntry(const bj::object& o, const PlayerChange& c) {
  // IP entries match on the exact address. playerChangeAction has put it in canonical form first,
  // so a pardon-ip finds the ban the game wrote. Name entries match case-insensitively.
  if (!c.IP.empty() && !needsName(c.Op)) return str(o, "ip") == c.IP;
  return equalFold(str(o, "name"), c.Name);
}

// problem is set when the file could not be read; text is then empty.
struct fileState {
  std::optional<std::string> text;
  std::string problem;
};

fileState readList(const std::string& dir, const char* file) {
  auto r = readUserFile(dir, file, kMaxListFile);
  if (!r) return {std::nullopt, r.error().text};
  return {std::move(*r), ""};
}

// The server's settings the lists depend on.
struct propsView {
  // Defaults used when server.properties is missing or silent: online mode on, operator level 4.
  bool onlineMode = true;
  int64_t opLevel = 4;
};
propsView readProps(const std::string& dir) {
  propsView p;
  auto text = readUserFile(dir, "server.properties", kMaxPropertiesFile);
  if (!text || !*text) return p;
  PropFile f = PropFile::Parse(**text);
  // Any value other than exactly "false" counts as online.
  if (auto v = f.Get("online-mode")) p.onlineMode = *v != "false";
  // Only a single digit from 1 to 4 is taken. "0", "5" or "10" keep the default 4.
  if (auto v = f.Get("op-permission-level"); v && v->size() == 1 && (*v)[0] >= '1' && (*v)[0] <= '4') {
    p.opLevel = (*v)[0] - '0';
  }
  return p;
}

// The id of name in the server's user cache, "" when it is not there.
std::string cachedUUID(const std::string& dir, std::string_view name) {
  // A missing, unreadable or damaged cache simply yields "".
  auto st = readList(dir, kUserCache);
  auto arr = parseList(st.text, kUserCache);
  if (!arr) return "";
  for (const auto& e : *arr) {
    if (!e.is_object()) continue;
    if (equalFold(str(e.as_object(), "name"), name)) {
      // An entry whose uuid does not normalise is passed over, and the search goes on.
      if (auto u = NormalUUID(str(e.as_object(), "uuid"))) return *u;
    }
  }
  return "";
}

// Fixed lists returned in test mode, shaped like a real reply.
PlayerLists sampleLists() {
  PlayerLists l;
  l.Running = true;
  l.Whitelist = {{"Anna", "1b4ad5b6-3f0f-4bd3-9c9a-1f2f3a4b5c6d", ""}, {"Ben", OfflineUUID("Ben"), ""}};
  l.Ops = {{"Anna", "1b4ad5b6-3f0f-4bd3-9c9a-1f2f3a4b5c6d", 4, false}};
  l.Bans = {{"Griefer99", OfflineUUID("Griefer99"), "", "Bauwerke zerstört", "Server", "2026-12-01 18:03:11 +0100",
             "forever"}};
  l.IPBans = {{"", "", "203.0.113.7", "Spam", "Server", "2026-12-02 07:41:00 +0100", "forever"}};
  l.Known = {{"Anna", "1b4ad5b6-3f0f-4bd3-9c9a-1f2f3a4b5c6d", "2027-01-16 10:12:00 +0100"},
             {"Ben", OfflineUUID("Ben"), "2027-01-15 21:40:00 +0100"},
             {"Griefer99", OfflineUUID("Griefer99"), "2026-12-31 18:00:00 +0100"}};
  return l;
}

}  // namespace

Status checkReason(std::string_view reason) {
  // Length is counted in bytes, so multi-byte characters count several times.
  if (reason.size() > kMaxReason) return Failf("Begründung zu lang (höchstens {} Bytes)", kMaxReason);
  if (hasControlChar(reason)) return Fail("Begründung darf keine Steuerzeichen enthalten");
  return {};
}

Result<std::string> canonicalIP(std::string_view ip) {
  std::string s(ip);
  char out[INET6_ADDRSTRLEN] = {};
  unsigned char buf[16];
  // The length checks keep obviously oversized input away from inet_pton. 15 is the longest dotted
  // IPv4 address.
  if (s.size() <= 15 && ::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ::inet_ntop(AF_INET, buf, out, sizeof out);
    return std::string(out);
  }
  // Round-tripping through inet_ntop gives one spelling for each address. For example,
  // "2001:DB8:0:0::1" becomes "2001:db8::1".
  if (s.size() <= 45 && ::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ::inet_ntop(AF_INET6, buf, out, sizeof out);
    return std::string(out);
  }
  // Only the first 64 bytes of the input appear in the message.
  return Failf("{} ist keine IPv4- oder IPv6-Adresse", quoted(ip.substr(0, 64)));
}

std::string OfflineUUID(std::string_view name) {
  // Derived from the name alone; playerChangeAction uses it when online-mode is off.
  const std::string in = "OfflinePlayer:" + std::string(name);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), d, &n, EVP_md5(), nullptr);
  // Keeps the low four bits of byte 6 and sets its high nibble to 3.
  d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x30);  // version 3
  d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);  // IETF variant
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += kHex[d[i] >> 4];
    hex += kHex[d[i] & 15];
  }
  return *NormalUUID(hex);
}

Status checkChange(const PlayerChange& c) {
  static const char* kOps[] = {"whitelist-add", "whitelist-remove", "op", "deop", "ban", "pardon",
                               "ban-ip",        "pardon-ip",        "kick"};
  // Any op outside this list is refused before the name or IP is looked at.
  if (std::none_of(std::begin(kOps), std::end(kOps), [&](const char* o) { return c.Op == o; })) {
    return Fail("unbekannte Änderung");
  }
  if (needsName(c.Op)) {
    if (!ValidPlayerName(c.Name)) {
      return Fail("ungültiger Spielername: 3–16 Zeichen aus A–Z, a–z, 0–9 und _");
    }
  } else if (auto ip = canonicalIP(c.IP); !ip) {
    return std::unexpected(ip.error());
  }
  if (auto st = checkReason(c.Reason); !st) return st;
  // Level 0 also passes; editList reads it as the server's op-permission-level.
  if (c.Op == "op" && (c.Level < 0 || c.Level > 4)) return Fail("Operator-Stufe muss zwischen 1 und 4 liegen");
  // An empty UUID is allowed; it is resolved later.
  if (!c.UUID.empty() && !NormalUUID(c.UUID)) return Fail("ungültige Spieler-ID");
  return {};
}

std::string consoleCommand(const PlayerChange& c) {
  // A reason is appended only for ban, ban-ip and kick. checkChange has already refused control
  // characters, so the reason stays on one console line.
  auto withReason = [&](std::string line) { return c.Reason.empty() ? line : line + " " + c.Reason; };
  if (c.Op == "whitelist-add") return "whitelist add " + c.Name;
  if (c.Op == "whitelist-remove") return "whitelist remove " + c.Name;
  if (c.Op == "op") return "op " + c.Name;
  if (c.Op == "deop") return "deop " + c.Name;
  if (c.Op == "ban") return withReason("ban " + c.Name);
  if (c.Op == "pardon") return "pardon " + c.Name;
  if (c.Op == "ban-ip") return withReason("ban-ip " + c.IP);
  if (c.Op == "pardon-ip") return "pardon-ip " + c.IP;
  // After checkChange, kick is the only op left here.
  return withReason("kick " + c.Name);
}

std::string listFile(std::string_view op) {
  if (op == "whitelist-add" || op == "whitelist-remove") return kWhitelist;
  if (op == "op" || op == "deop") return kOps;
  if (op == "ban" || op == "pardon") return kBans;
  if (op == "ban-ip" || op == "pardon-ip") return kIPBans;
  // kick has no list file, so it gives "".
  return "";
}

Result<std::string> editList(const std::optional<std::string>& text, const PlayerChange& c, const std::string& uuid,
                             const Time& now, int64_t opLevel) {
  const std::string file = listFile(c.Op);
  // A damaged list stops the edit before anything is changed.
  auto arr = parseList(text, file);
  if (!arr) return std::unexpected(arr.error());
  auto found = std::find_if(arr->begin(), arr->end(),
                            [&](const bj::value& e) { return e.is_object() && sameEntry(e.as_object(), c); });
  // Removing needs an existing entry; a missing one is an error naming the player or address.
  const bool removing = c.Op == "whitelist-remove" || c.Op == "deop" || c.Op == "pardon" || c.Op == "pardon-ip";
  if (removing) {
    if (found == arr->end()) {
      if (c.Op == "whitelist-remove") return Failf("{} steht nicht auf der Whitelist", quoted(c.Name));
      if (c.Op == "deop") return Failf("{} ist kein Operator", quoted(c.Name));
      if (c.Op == "pardon") return Failf("{} ist nicht gesperrt", quoted(c.Name));
      return Failf("{} ist nicht gesperrt", c.IP);
    }
    bj::array kept;
    // Every matching entry is dropped, so duplicates go in one step.
    for (auto& e : *arr) {
      if (!(e.is_object() && sameEntry(e.as_object(), c))) kept.push_back(std::move(e));
    }
    return render(kept);
  }
  // Adding or changing: an entry already there keeps its other members.
  bj::object entry = found != arr->end() ? found->as_object() : bj::object{};
  if (needsName(c.Op)) {
    entry["uuid"] = uuid;
    entry["name"] = c.Name;
  } else {
    entry["ip"] = c.IP;
  }
  if (c.Op == "op") {
    // For example, Level 0 with op-permission-level 2 writes 2.
    entry["level"] = c.Level > 0 ? c.Level : opLevel;
    // An existing bypassesPlayerLimit flag is kept; a new entry gets false.
    if (!entry.contains("bypassesPlayerLimit")) entry["bypassesPlayerLimit"] = false;
  }
  if (c.Op == "ban" || c.Op == "ban-ip") {
    // A repeated ban overwrites time, source, expiry and reason. It always becomes permanent.
    entry["created"] = banTime(now);
    entry["source"] = std::string(DisplayName);
    entry["expires"] = "forever";
    entry["reason"] = c.Reason.empty() ? std::string(kDefaultReason) : c.Reason;
  }
  // An existing entry is replaced in place, so list order is kept.
  if (found != arr->end()) *found = std::move(entry);
  else arr->push_back(std::move(entry));
  return render(*arr);
}

Result<PlayerLists> playerListsAction(panel::agent::Machine& m, bool test, std::string_view params) {
  panel::agent::IDParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (test) return sampleLists();
  const std::string dir = serverDir(p.ID);
  PlayerLists out;
  // Running is true only when the status reports "active".
  out.Running = serverStatus(m, p.ID).Active == "active";
  propsView pv = readProps(dir);
  out.OnlineMode = pv.onlineMode;
  out.OpLevel = pv.opLevel;
  // A file that fails adds its message to Problems and is skipped; the other lists are still read.
  // Non-object array elements are ignored.
  auto each = [&](const char* file, auto fn) {
    fileState st = readList(dir, file);
    if (!st.problem.empty()) {
      out.Problems.push_back(st.problem);
      return;
    }
    auto arr = parseList(st.text, file);
    if (!arr) {
      out.Problems.push_back(arr.error().text);
      return;
    }
    for (const auto& e : *arr) {
      if (e.is_object()) fn(e.as_object());
    }
  };
  each(kWhitelist, [&](const bj::object& o) {
    // Each list stops growing at kMaxListed entries.
    if (out.Whitelist.size() < kMaxListed) out.Whitelist.push_back({str(o, "name"), str(o, "uuid"), ""});
  });
  each(kOps, [&](const bj::object& o) {
    auto b = o.find("bypassesPlayerLimit");
    if (out.Ops.size() < kMaxListed) {
      out.Ops.push_back({str(o, "name"), str(o, "uuid"), num(o, "level"),
                         b != o.end() && b->value().is_bool() && b->value().get_bool()});
    }
  });
  auto ban = [](const bj::object& o) {
    return BanEntry{str(o, "name"),   str(o, "uuid"),    str(o, "ip"),     str(o, "reason"),
                    str(o, "source"), str(o, "created"), str(o, "expires")};
  };
  each(kBans, [&](const bj::object& o) {
    if (out.Bans.size() < kMaxListed) out.Bans.push_back(ban(o));
  });
  each(kIPBans, [&](const bj::object& o) {
    if (out.IPBans.size() < kMaxListed) out.IPBans.push_back(ban(o));
  });
  // The cache is read whole so it can be sorted before it is cut.
  each(kUserCache, [&](const bj::object& o) { out.Known.push_back({str(o, "name"), str(o, "uuid"), str(o, "expiresOn")}); });
  // newest first: the cache's expiry moves with every login
  std::stable_sort(out.Known.begin(), out.Known.end(),
                   [](const ListedPlayer& a, const ListedPlayer& b) { return a.Seen > b.Seen; });
  // Cut only after sorting, so the newest kMaxListed entries remain.
  if (out.Known.size() > kMaxListed) out.Known.resize(kMaxListed);
  return out;
}

Result<PlayerChangeReply> playerChangeAction(panel::agent::Machine& m, bool test, std::string_view params) {
  PlayerChange c;
  if (auto st = panel::agent::Decode(params, c); !st) return std::unexpected(st.error());
  if (!ValidID(c.ID)) return Fail("ungültige Server-ID");
  // Every check happens before the server's state is looked at.
  if (auto st = checkChange(c); !st) return std::unexpected(st.error());
  if (!needsName(c.Op)) c.IP = *canonicalIP(c.IP);  // as the game writes it, so pardon-ip finds it
  if (test) {
    // Test mode only logs the console command it would send.
    Logf("[test] Konsole {}: {}", c.ID, consoleCommand(c));
    return PlayerChangeReply{true, false, "console"};
  }
  const std::string dir = serverDir(c.ID);
  propsView pv = readProps(dir);
  // A running server is changed through its console, which also covers kick. A stopped one is
  // changed by editing its list file.
  if (serverStatus(m, c.ID).Active == "active") {
    // "op" on the console gives the server's own level; another one can
    // only be written into ops.json while the server is stopped.
    if (c.Op == "op" && c.Level != 0 && c.Level != pv.opLevel) {
      return Failf("Ein laufender Server vergibt mit op die Stufe {} (op-permission-level); eine andere Stufe lässt "
                   "sich nur bei gestopptem Server setzen",
                   pv.opLevel);
    }
    if (auto st = sendCommand(m, c.ID, consoleCommand(c)); !st) return std::unexpected(st.error());
    return PlayerChangeReply{true, false, "console"};
  }
  if (c.Op == "kick") return Fail("Server läuft nicht");
  std::string uuid;
  // The UUID comes from the offline derivation when online-mode is off, else from the request,
  // else from the user cache.
  if (needsUUID(c.Op)) {
    if (!pv.onlineMode) {
      uuid = OfflineUUID(c.Name);
    } else if (!c.UUID.empty()) {
      uuid = *NormalUUID(c.UUID);
    } else {
      uuid = cachedUUID(dir, c.Name);
      // An unknown player gives a reply with false and true and no method, not an error; nothing
      // is written.
      if (uuid.empty()) return PlayerChangeReply{false, true, ""};
    }
  }
  const std::string file = listFile(c.Op);
  fileState st = readList(dir, file.c_str());
  // An unreadable list file is an error before anything is written.
  if (!st.problem.empty()) return Fail(st.problem);
  auto text = editList(st.text, c, uuid, Time::Now(), pv.opLevel);
  if (!text) return std::unexpected(text.error());
  // The list is replaced whole with the edited array.
  if (auto w = writeUserFile(dir, file, *text); !w) return std::unexpected(w.error());
  return PlayerChangeReply{true, false, "file"};
}

}  // namespace panel::game::agent

/*
 * Turns a backup's time into its file name and reads a name back into a time. The parser takes the
 * digits apart, converts them with timegm and formats the result again, so only a name that
 * round-trips is accepted.
 */
#include "game/agent/backup_records.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace panel::game::agent {

// Only whole seconds are kept, always in UTC; for example, Unix 1735653900 gives
// "20241231-140500.tar.gz".
std::string backupFileName(const Time& t) { return Time::UnixUTC(t.UnixSec()).Strftime("%Y%m%d-%H%M%S") + ".tar.gz"; }

std::optional<Time> backupNameTime(std::string_view name) {
  if (!name.ends_with(".tar.gz")) return std::nullopt;
  std::string_view s = name.substr(0, name.size() - 7);
  // A longer stem must be the 15-character stamp plus "-N" of two or three characters whose first
  // digit is not zero, so "-01" and "-100" fail.
  if (s.size() > 15) {
    std::string_view n = s.substr(15);
    if (n.size() < 2 || n.size() > 3 || n[0] != '-' || n[1] < '1' || !std::all_of(n.begin() + 1, n.end(), ::isdigit)) {
      return std::nullopt;
    }
    // freeName starts counting at 2, so "-1" is refused.
    if (n == "-1") return std::nullopt;
    s = s.substr(0, 15);
  }
  if (s.size() != 15 || s[8] != '-') return std::nullopt;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(s.substr(at, len))); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // A value of 60 seconds passes here but becomes the next minute in timegm, so the name check
  // below refuses it.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  time_t sec = ::timegm(&tm);
  Time t = Time::UnixUTC(sec);
  // A day that does not exist (31 February) comes back as another name.
  if (backupFileName(t) != std::string(s) + ".tar.gz") return std::nullopt;
  return t;
}

bool ValidBackupName(std::string_view name) { return backupNameTime(name).has_value(); }

}  // namespace panel::game::agent

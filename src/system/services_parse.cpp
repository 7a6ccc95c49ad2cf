// Pure steps of the service actions: reading systemctl's and journalctl's
// output and choosing a service's configuration view.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/goutil.h"
#include "core/timeutil.h"
#include "system/services.h"

namespace panel::system {

// Splitting at the first "=" keeps a value that itself contains "=" whole, such as systemctl's
// Description; a key seen twice keeps its later value, because the map entry is overwritten.
std::map<std::string, std::string> parseKV(std::string_view text) {
  std::map<std::string, std::string> kv;
  for (const auto& line : go::Split(text, "\n")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The from_chars result is ignored because every caller passes a part that allDigits already
// accepted and that is at most four digits long.
int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// Example: "Wed 2026-12-16 15:34:01 CET" gives four fields. The weekday must be one of the seven
// abbreviations, but it is not compared with the date. The date and clock are checked by where
// their "-" and ":" sit, and each number must be all digits.
std::string parseSince(std::string_view ts) {
  auto f = go::Fields(ts);
  if (f.size() != 4) return "";
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (std::none_of(std::begin(kDays), std::end(kDays), [&](const char* d) { return f[0] == d; })) return "";
  const std::string &date = f[1], &clock = f[2], &zone = f[3];
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || clock.size() != 8 || clock[2] != ':' ||
      clock[5] != ':') {
    return "";
  }
  std::string_view d(date), c(clock);
  for (auto part : {d.substr(0, 4), d.substr(5, 2), d.substr(8, 2), c.substr(0, 2), c.substr(3, 2), c.substr(6, 2)}) {
    if (!allDigits(part)) return "";
  }
  struct tm tm{};
  tm.tm_year = num(d.substr(0, 4)) - 1900;
  tm.tm_mon = num(d.substr(5, 2)) - 1;
  tm.tm_mday = num(d.substr(8, 2));
  tm.tm_hour = num(c.substr(0, 2));
  tm.tm_min = num(c.substr(3, 2));
  tm.tm_sec = num(c.substr(6, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return "";
  }
  // The local zone: the same wall-clock time, standard or summer time,
  // whichever carries the printed abbreviation.
  ::tzset();
  // mktime reads the wall time under the given tm_isdst, and localtime_r turns it back. A try is
  // accepted only if it keeps the hour and minute and prints the same abbreviation. In
  // Europe/Berlin, "Tue 2026-07-14 10:00:00 CEST" with tm_isdst 0 comes back as 11:00 and is
  // skipped; with 1 it comes back as 10:00 CEST and gets +02:00.
  for (int dst : {0, 1}) {
    struct tm t = tm;
    t.tm_isdst = dst;
    time_t secs = ::mktime(&t);
    if (secs == -1) continue;
    struct tm back{};
    ::localtime_r(&secs, &back);
    if (back.tm_zone && zone == back.tm_zone && back.tm_hour == tm.tm_hour && back.tm_min == tm.tm_min) {
      return Time::Unix(secs).Format();
    }
  }
  // Outside the local zone, a name of three or more capital letters, such as "UTC" or "XYZ", is
  // taken as UTC; "+04" fails here because "+" and digits are not letters.
  if (!std::all_of(zone.begin(), zone.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }) || zone.size() < 3) {
    return "";
  }
  // timegm reads the fields as UTC, so the printed zone's own offset is never applied.
  int64_t utc = ::timegm(&tm);
  return Time::UnixUTC(utc).Format();
}

// The sign is stripped only so that "-5" passes the digit test and is then refused; "+5" gives 5.
// systemd's 18446744073709551615 overflows int64_t and gives 0, while exactly 2^50 =
// 1125899906842624 is still accepted.
int64_t parseMemory(std::string_view v) {
  std::string_view s = v;
  bool neg = !s.empty() && (s[0] == '-' || s[0] == '+');
  std::string_view digits = neg ? s.substr(1) : s;
  if (!allDigits(digits)) return 0;
  if (s[0] == '-') return 0;  // negative sizes mean nothing here
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) return 0;  // the largest value, above 2^50
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return n > (int64_t{1} << 50) ? 0 : n;
}

std::string problemsText(std::string_view journal) {
  if (journal.starts_with("-- No entries --")) return "";
  return std::string(journal);
}

// Example: 500000 bytes become the first 409600 followed by the marker; a text of exactly 409600
// bytes is returned unchanged.
std::string cutConfig(std::string text) {
  if (text.size() <= kConfigMax) return text;
  text.resize(kConfigMax);
  return text + "\n… (gekürzt)";
}

// Chooses by exact service name; the braces fill Title, Kind, Command, Patterns and TestCommand in
// that order, and an unknown name gets the default view with Kind None.
ConfigView configView(std::string_view name) {
  using T = ConfigView::Text;
  if (name == "nginx") {
    return {"Geladene Konfiguration (nginx -T)", T::Command, {"nginx", "-T"},
            {"/etc/nginx/nginx.conf", "/etc/nginx/conf.d/*.conf", "/etc/nginx/sites-enabled/*"}, {"nginx", "-t"}};
  }
  if (name == "mariadb" || name == "mysql") {
    return {"Aktive Einstellungen (my_print_defaults mysqld)", T::Command, {"my_print_defaults", "--mysqld"},
            {"/etc/mysql/my.cnf", "/etc/mysql/mariadb.conf.d/*.cnf", "/etc/mysql/conf.d/*.cnf"}, {}};
  }
  // The length check refuses "php-fpm" itself. For "php8.2-fpm" the version is the 3 characters
  // between "php" and "-fpm", giving /etc/php/8.2/fpm/ and the test program "php-fpm8.2".
  if (name.size() > 7 && name.starts_with("php") && name.ends_with("-fpm")) {
    std::string v(name.substr(3, name.size() - 7));
    std::string dir = "/etc/php/" + v + "/fpm/";
    return {"Pools von PHP " + v, T::PHPPools, {},
            {dir + "php-fpm.conf", dir + "php.ini", dir + "pool.d/*.conf"}, {"php-fpm" + v, "-t"}};
  }
  if (name == "ssh" || name == "sshd") {
    return {"Effektive Einstellungen (sshd -T)", T::Command, {"sshd", "-T"},
            {"/etc/ssh/sshd_config", "/etc/ssh/sshd_config.d/*.conf"}, {"sshd", "-t"}};
  }
  if (name == "postfix") {
    return {"Geänderte Einstellungen (postconf -n)", T::Command, {"postconf", "-n"},
            {"/etc/postfix/main.cf", "/etc/postfix/master.cf"}, {"postfix", "check"}};
  }
  if (name == "dovecot") {
    return {"Einstellungen (doveconf -n)", T::Command, {"doveconf", "-n"},
            {"/etc/dovecot/dovecot.conf", "/etc/dovecot/conf.d/*.conf"}, {}};
  }
  if (name == "fail2ban") {
    return {"Status (fail2ban-client status)", T::Command, {"fail2ban-client", "status"},
            {"/etc/fail2ban/jail.local", "/etc/fail2ban/jail.d/*"}, {}};
  }
  if (name == "cron") {
    return {"Geplante Aufgaben (/etc/cron.d)", T::Files, {}, {"/etc/crontab", "/etc/cron.d/*"}, {}};
  }
  return {};
}

namespace {

// Accepts 1 to 64 characters: a lowercase letter or digit first, then also ".", "@" and "-";
// capitals, "/" and "_" fail, so "SSH" and "ss/h" are refused.
bool validServiceName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(),
                     [&](char c) { return lowerDigit(c) || c == '.' || c == '@' || c == '-'; });
}

}  // namespace

// The name is checked first, so an unlisted service with an unknown operation reports the name;
// the stop refusal comes last and is tied to the name "ssh".
Status checkServiceAction(const ServiceParams& p, const std::vector<std::string>& allowed) {
  if (!validServiceName(p.Name) || std::find(allowed.begin(), allowed.end(), p.Name) == allowed.end()) {
    return Fail("Dienst ist nicht freigegeben");
  }
  if (p.Op != "start" && p.Op != "stop" && p.Op != "restart" && p.Op != "reload") return Fail("unbekannte Aktion");
  if (p.Name == "ssh" && p.Op == "stop") return Fail("SSH wird aus Sicherheitsgründen nicht über das Panel gestoppt");
  return {};
}

}  // namespace panel::system

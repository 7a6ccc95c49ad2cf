/*
 * Keeps instants as Unix seconds, nanoseconds held in [0, 1e9) and a fixed UTC offset in seconds.
 * civil and daysFromCivil map day counts to calendar dates, so Format, Strftime and Parse apply
 * the stored offset rather than the machine's zone. UnixUTC normalizes each constructed value, and
 * Unix and Local take the offset from the system zone. DurationString and ServerTimeZone are
 * separate text helpers.
 */
#include "core/timeutil.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace panel {
namespace {

// days since 1970-01-01 → civil date (proleptic Gregorian), valid for year 1.
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  // Counting from 0000-03-01 puts the leap day at the end of each year, and an era is 400 years of
  // 146097 days. Day 0 traces to era 4, doe 135080, yoe 369, doy 306 and mp 10. That gives
  // 1970-01-01 once the March-based year 1969 moves on for January.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, matching civil.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Rounds toward minus infinity: floorDiv(-1, 86400) is -1, so one second before the epoch is day
// -1 at 23:59:59.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int32_t LocalOffset(int64_t unix_sec) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  // Returns an offset of 0 when the system cannot convert the time.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t = UnixUTC(sec, nsec);
  t.offset_ = LocalOffset(t.sec_);
  return t;
}

Time Time::UnixUTC(int64_t sec, int64_t nsec) {
  Time t;
  // Folds any nanosecond count into seconds: sec 5 with nsec -1 gives sec 4 and nsec 999999999.
  sec += floorDiv(nsec, 1000000000);
  nsec -= floorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = UnixUTC(sec_, static_cast<int64_t>(nsec_) + d.count());
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // A difference beyond about ±292 years (for example from the zero time to
  // now) saturates at the largest duration instead of wrapping around.
  __int128 d = (static_cast<__int128>(sec_) - o.sec_) * 1000000000 + (static_cast<__int128>(nsec_) - o.nsec_);
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(d > kMax ? kMax : d < kMin ? kMin : d));
}

Time Time::Local() const {
  Time t = *this;
  t.offset_ = LocalOffset(sec_);
  return t;
}

std::string Time::Format() const {
  // Fields come from the local seconds, so the stored offset, not the machine's zone, decides the
  // time shown.
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                              (rem / 60) % 60, rem % 60);
  if (nsec_ != 0) {
    // Trailing zeros are cut, so 500000000 ns prints as .5.
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  // A zero offset always prints as Z, never as +00:00. An offset of -3600 prints as -01:00.
  if (offset_ == 0) {
    s += "Z";
  } else {
    int32_t o = offset_ < 0 ? -offset_ : offset_;
    s += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', o / 3600, (o / 60) % 60);
  }
  return s;
}

std::string Time::Strftime(const char* layout) const {
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(rem / 3600);
  tm.tm_min = static_cast<int>((rem / 60) % 60);
  tm.tm_sec = static_cast<int>(rem % 60);
  // days % 7 can be negative, and adding 11 keeps the result in range: day 0 gives 4 and day -1
  // gives 3.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: invalid RFC 3339 time", s); };
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // Fields sit at fixed positions. 20 characters is the shortest valid form, ending in a
  // one-letter zone.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - b;
    // Takes one to nine fraction digits, scaled to nanoseconds: ".5" has n 1 and becomes
    // 500000000.
    if (n == 0 || n > 9) return bad();
    int64_t f = 0;
    num(b, n, f);
    for (size_t k = n; k < 9; ++k) f *= 10;
    nsec = f;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    off = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[i] == '-') off = -off;
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local fields minus the offset give the UTC seconds, and the offset is kept so Format repeats
  // it. For example, 10:00:00.5+02:00 stores 08:00:00.5 UTC with offset 7200.
  Time t = UnixUTC(days * 86400 + h * 3600 + mi * 60 + se - off, nsec);
  t.offset_ = off;
  return t;
}

std::string DurationString(std::chrono::nanoseconds dur) {
  int64_t ns = dur.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // sub-second: ns, µs, ms with fraction
    const char* unit;
    uint64_t div;
    // Below 1 µs the result is whole nanoseconds. Below 1 ms it is microseconds and below 1 s
    // milliseconds, with trailing fraction zeros cut: 1500 ns gives 1.5µs.
    if (u < 1000) {
      return fmt::format("{}{}ns", neg ? "-" : "", u);
    } else if (u < 1000000) {
      unit = "µs", div = 1000;
    } else {
      unit = "ms", div = 1000000;
    }
    // The fraction is 3 digits wide for µs and 6 for ms, so leading zeros survive: 1005000 ns
    // gives 1.005ms.
    std::string frac = fmt::format("{:0{}d}", u % div, div == 1000 ? 3 : 6);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out = fmt::format("{}", u / div);
    if (!frac.empty()) out += "." + frac;
    return (neg ? "-" : "") + out + unit;
  }
  uint64_t secs = u / 1000000000ULL, frac_ns = u % 1000000000ULL;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string sec = fmt::format("{}", s);
  if (frac_ns) {
    std::string f = fmt::format("{:09d}", frac_ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  // Higher units appear only once they are non-zero, and then the lower ones always follow: 90 s
  // gives 1m30s and 3600 s gives 1h0m0s.
  if (h > 0) out = fmt::format("{}h{}m{}s", h, m, sec);
  else if (m > 0) out = fmt::format("{}m{}s", m, sec);
  else out = sec + "s";
  return (neg ? "-" : "") + out;
}

namespace {
bool zoneName(std::string_view z) {
  // Only relative names of letters, digits, '/', '_', '+' and '-', up to 64 characters long and
  // without "..", pass.
  if (z.empty() || z.size() > 64 || z.front() == '/' || z.find("..") != std::string_view::npos) return false;
  for (char c : z) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
              c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string ServerTimeZone() {
  // TZ wins when it names an acceptable zone. Otherwise the target of the /etc/localtime link is
  // used, and failing both the result is UTC.
  if (const char* tz = std::getenv("TZ")) {
    std::string_view z = tz;
    if (!z.empty() && z.front() == ':') z.remove_prefix(1);
    if (zoneName(z)) return std::string(z);
  }
  char buf[512];
  ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n > 0) {
    std::string_view target(buf, static_cast<size_t>(n));
    size_t at = target.rfind("zoneinfo/");
    if (at != std::string_view::npos) {
      // The part after the last "zoneinfo/" is the name: ".../zoneinfo/Europe/Berlin" gives
      // "Europe/Berlin".
      std::string_view z = target.substr(at + 9);
      if (zoneName(z)) return std::string(z);
    }
  }
  return "UTC";
}

}  // namespace panel

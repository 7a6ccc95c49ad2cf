#pragma once
// Points in time as the system stores and shows them: RFC 3339 with up to nine
// fractional digits and the offset the time was made or read with; the time
// that was never set is 0001-01-01T00:00:00Z.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace panel {

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;  // the zero time
  static Time Now();                                   // local offset
  static Time Unix(int64_t sec, int64_t nsec = 0);     // local offset
  static Time UnixUTC(int64_t sec, int64_t nsec = 0);  // offset 0
  static Result<Time> Parse(std::string_view rfc3339);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& o) const;
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return o < *this; }

  // RFC 3339 with trailing zeros of the fraction removed; "Z" for offset 0.
  std::string Format() const;
  // strftime-like layout in the time's own offset; supports the usual % codes.
  std::string Strftime(const char* layout) const;
  Time Local() const;  // same instant, local offset

  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ != b.sec_ ? a.sec_ < b.sec_ : a.nsec_ < b.nsec_;
  }
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Local UTC offset in seconds for the given Unix time.
int32_t LocalOffset(int64_t unix_sec);

// Where behaviour depends on the time, the clock is injectable.
using Clock = std::function<Time()>;
inline Clock SystemClock() { return [] { return Time::Now(); }; }

// Go's time.Duration.String() ("1m59s", "1.5s", "0s") for positive durations.
std::string DurationString(std::chrono::nanoseconds d);

// The machine's time zone by name ("Europe/Berlin"), read afresh at each
// call so a changed zone is seen at once: TZ (without a leading ":") when it
// names a zone, else the target of /etc/localtime below a zoneinfo folder,
// else "UTC". Only names of letters, digits and "/_+-" are taken.
std::string ServerTimeZone();

}  // namespace panel

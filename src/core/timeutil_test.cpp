/*
 * Checks the Time type and DurationString against fixed samples: Format gives back exactly the RFC
 * 3339 text Parse read, the default Time is the zero time, Sub clamps instead of wrapping, and
 * durations print like the sample strings.
 */
#include "core/timeutil.h"

#include <gtest/gtest.h>

namespace panel {
namespace {

TEST(Time, FormatAndParseRoundTrip) {
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  // The ".1" fraction and the "+01:00" and "-05:30" offsets check that trailing zeros are trimmed
  // and that the offset the text was read with is kept.
  const char* cases[] = {"2025-12-31T14:05:00Z", "2024-02-29T23:59:59.123456789+01:00",
                         "1999-01-01T00:00:00.1-05:30", "0001-01-01T00:00:00Z"};
  for (const char* c : cases) {
    auto t = Time::Parse(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(t->Format(), c);
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Month 13 must fail, and so must a space in place of "T".
  EXPECT_FALSE(Time::Parse("2025-13-01T00:00:00Z"));
  EXPECT_FALSE(Time::Parse("2025-01-01 00:00:00Z"));
  EXPECT_EQ(Time::UnixUTC(0).Format(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::UnixUTC(1735653900).Strftime("%d.%m.%Y %H:%M"), "31.12.2024 14:05");
}

TEST(Time, SubSaturatesInsteadOfWrapping) {
  const Time now = Time::UnixUTC(1'741'180'032);
  // Year 1 is far beyond the roughly 292 years a signed 64-bit count of nanoseconds can hold, so
  // the difference clamps to the limit.
  EXPECT_EQ(now.Sub(Time{}), std::chrono::nanoseconds::max());  // the zero time is year 1
  EXPECT_EQ(Time{}.Sub(now), std::chrono::nanoseconds::min());
  EXPECT_EQ(now.Add(std::chrono::seconds(90)).Sub(now), std::chrono::seconds(90));
}

TEST(Time, DurationString) {
  using namespace std::chrono;
  EXPECT_EQ(DurationString(seconds(119)), "1m59s");
  EXPECT_EQ(DurationString(seconds(3600)), "1h0m0s");
  EXPECT_EQ(DurationString(milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationString(seconds(0)), "0s");
}

}  // namespace
}  // namespace panel

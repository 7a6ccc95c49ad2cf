#include "web/auth.h"

#include <gtest/gtest.h>

#include <chrono>

namespace panel::web {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct fakeClock {
  Time now = Time::UnixUTC(1'700'000'000);
  Clock clock() {
    return [this] { return now; };
  }
};

TEST(LoginLimiter, LockOutGrowsAndOnlySuccessResets) {
  fakeClock fc;
  LoginLimiter l(fc.clock());
  const std::string c = "192.0.2.7";
  for (int i = 0; i < 4; ++i) {
    l.Failure(c);
    EXPECT_FALSE(l.Locked(c)) << "after failure " << i + 1;
  }
  l.Failure(c);  // fifth: 2 minutes
  ASSERT_TRUE(l.Locked(c));
  EXPECT_EQ(*l.Locked(c), minutes(2));
  EXPECT_FALSE(l.Locked("192.0.2.8")) << "other clients are not affected";

  fc.now = fc.now.Add(minutes(2));
  EXPECT_FALSE(l.Locked(c)) << "the lock-out ends exactly at its time";
  l.Failure(c);  // sixth: 4 minutes, the count was not reset by the pause
  EXPECT_EQ(*l.Locked(c), minutes(4));
  fc.now = fc.now.Add(minutes(4));
  l.Failure(c);  // seventh: 6 minutes
  EXPECT_EQ(*l.Locked(c), minutes(6));

  l.Success(c);
  EXPECT_FALSE(l.Locked(c));
  for (int i = 0; i < 4; ++i) l.Failure(c);
  EXPECT_FALSE(l.Locked(c)) << "after a success the next failure counts as the first";
}

TEST(LoginLimiter, IPv6ClientsCountByTheirSlash64) {
  fakeClock fc;
  LoginLimiter l(fc.clock());
  for (int i = 1; i <= 5; ++i) l.Failure("2001:db8:1:2::" + std::to_string(i));
  EXPECT_TRUE(l.Locked("2001:db8:1:2:ffff:1:2:3"));
  EXPECT_FALSE(l.Locked("2001:db8:1:3::1"));
  l.Success("2001:db8:1:2::99");
  EXPECT_FALSE(l.Locked("2001:db8:1:2::1"));
}

TEST(LoginLimiter, ForgetsClientsADayAfterTheirLastFailureOrLockOut) {
  fakeClock fc;
  LoginLimiter l(fc.clock());
  for (int i = 0; i < 6; ++i) l.Failure("192.0.2.1");  // locked out for 4 minutes
  l.Failure("192.0.2.2");
  fc.now = fc.now.Add(kLimiterMemory);
  l.Failure("192.0.2.3");  // a sweep: .2 is forgotten, .1 only 4 minutes later
  EXPECT_EQ(l.Size(), 2u);
  fc.now = fc.now.Add(minutes(4));
  for (int i = 0; i < 4; ++i) l.Failure("192.0.2.1");
  EXPECT_FALSE(l.Locked("192.0.2.1")) << "forgotten: four failures are free again";

  // Many clients: the cap holds, the client idle longest goes first.
  for (size_t i = 0; i < kLimiterMaxClients + 10; ++i) {
    l.Failure("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
  }
  EXPECT_EQ(l.Size(), kLimiterMaxClients);
}

TEST(LoginLimiter, LockoutText) {
  struct {
    std::chrono::nanoseconds left;
    const char* want;
  } cases[] = {
      {minutes(2), "2m0s"},
      {seconds(119) + std::chrono::milliseconds(400), "1m59s"},
      {seconds(119) + std::chrono::milliseconds(600), "2m0s"},
      {seconds(45), "45s"},
      {std::chrono::hours(1) + seconds(1), "1h0m1s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LockoutText(c.left), std::string("Zu viele Fehlversuche – bitte in ") + c.want + " erneut versuchen");
}

TEST(Session, KeyIsSha256OfTokenAndCookiesCarryEveryAttribute) {
  EXPECT_EQ(SessionKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SessionCookie("t0k"),
            "redazedivu_session=t0k; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(ExpiredSessionCookie(), "redazedivu_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

TEST(Session, ClientKeyIsTheHostPart) {
  Request r;
  for (auto [remote, want] : {std::pair{"127.0.0.1", "127.0.0.1"}, {"10.0.0.2:5555", "10.0.0.2"},
                              {"[::1]:443", "::1"}, {"::1", "::1"}}) {
    r.remote = remote;
    EXPECT_EQ(ClientKey(r), want) << remote;
  }
}

}  // namespace
}  // namespace panel::web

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

// Rotating 127/8 addresses gets a process on this machine no more guesses
// than one client; the administrator behind an SSH tunnel (loopback too) is
// in again at most kLoopbackMaxLock after the guessing stopped.
TEST(LoginLimiter, LoopbackIsOneClientWithABoundedLockOut) {
  fakeClock fc;
  LoginLimiter l(fc.clock());
  int checked = 0;
  for (int i = 0; i < 200; ++i) {
    std::string addr = "127." + std::to_string(i % 7) + "." + std::to_string(i % 13) + "." + std::to_string(i % 251);
    if (!l.Begin(i % 2 ? "::ffff:" + addr : addr)) ++checked;
  }
  EXPECT_EQ(checked, kFreeFailures + 1) << "the fifth failure locks all of loopback out";
  EXPECT_TRUE(l.Locked("::1"));
  for (int i = 0; i < 30; ++i) {
    fc.now = fc.now.Add(kLoopbackMaxLock);
    ASSERT_FALSE(l.Begin("127.0.0." + std::to_string(i))) << "one guess per lock-out, however long it went on";
  }
  EXPECT_EQ(*l.Locked("127.0.0.1"), kLoopbackMaxLock) << "the lock-out of loopback grows no further";
  fc.now = fc.now.Add(kLoopbackMaxLock);
  EXPECT_FALSE(l.Begin("127.0.0.1"));
  l.Success("127.0.0.1");
  EXPECT_FALSE(l.Locked("127.0.0.1"));

  // A client on the network keeps its growing lock-out.
  for (int i = 0; i < 10; ++i) l.Failure("192.0.2.9");
  EXPECT_EQ(*l.Locked("192.0.2.9"), minutes(12));
}

// Many addresses each below their own limit still meet the panel's budget:
// past it every login waits a few seconds, and the budget refills within a
// minute of the guessing's end.
TEST(LoginLimiter, PanelWideBudgetOfFailures) {
  fakeClock fc;
  LoginLimiter l(fc.clock());
  int checked = 0;
  for (int i = 0; i < 100; ++i) {
    if (!l.Begin("198.51.100." + std::to_string(i))) ++checked;
  }
  EXPECT_EQ(checked, kPanelFailuresPerMinute);
  auto wait = l.Begin("203.0.113.1");
  ASSERT_TRUE(wait) << "a fresh client waits too";
  EXPECT_EQ(*wait, std::chrono::nanoseconds(minutes(1)) / kPanelFailuresPerMinute);
  fc.now = fc.now.Add(*wait);
  EXPECT_FALSE(l.Begin("203.0.113.1"));
  EXPECT_TRUE(l.Begin("203.0.113.2"));
  fc.now = fc.now.Add(minutes(1));
  checked = 0;
  for (int i = 0; i < 100; ++i) {
    if (!l.Begin("192.0.2." + std::to_string(i))) ++checked;
  }
  EXPECT_EQ(checked, kPanelFailuresPerMinute) << "a minute later the budget is whole again, and no more";
  // A success gives its attempt back.
  fc.now = fc.now.Add(minutes(1));
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(l.Begin("192.0.2.200"));
    l.Success("192.0.2.200");
  }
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

#include "system/apt.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/fakeprog.h"
#include "system/testutil_fixture.h"

namespace panel::system {
namespace {

TEST(AptParse, CapturedList) {
  auto p = parseUpgradable(fixture("apt_list_upgradable.txt"));
  EXPECT_EQ(p, (std::vector<Package>{{"zuvaother", "1.0", "1.1", false}, {"zuvatest", "1.0", "2.0", true}}));
}

TEST(AptParse, Lines) {
  struct {
    std::string text;
    std::vector<Package> want;
  } cases[] = {
      {"libssl3t64/noble-updates,noble-security 3.0.13-0ubuntu3.4 amd64 [upgradable from: 3.0.13-0ubuntu3.1]",
       {{"libssl3t64", "3.0.13-0ubuntu3.1", "3.0.13-0ubuntu3.4", true}}},
      {"nginx/bookworm-updates 1.22.1-9+deb12u1 amd64 [upgradable from: 1.22.1-9]",
       {{"nginx", "1.22.1-9", "1.22.1-9+deb12u1", false}}},
      {"tzdata 2025a-0 all [upgradable from: 2024b-0]\r", {{"tzdata", "2024b-0", "2025a-0", false}}},
      {"Listing...\nWARNING: apt does not have a stable CLI interface.\n", {}},
      {"short/x 1.0 [upgradable from: 0.9]", {}},  // five fields
      {"zuvatest/bookworm 2.0 all [upgradable from: ]", {}},  // no installed version
      {"/bookworm 2.0 all [upgradable from: 1.0]", {}},       // no name
      {"", {}},
      {"a/s 2 all [upgradable from: 1]\n" + std::string(70000, 'x') + "\nb/s 2 all [upgradable from: 1]\n",
       {{"a", "1", "2", false}}},  // an endless line ends the reading
  };
  for (const auto& c : cases) EXPECT_EQ(parseUpgradable(c.text), c.want) << c.text.substr(0, 80);
}

struct StringWriter : agent::Writer {
  std::mutex mu;
  std::string text;
  void Write(std::string_view b) override {
    std::lock_guard l(mu);
    text += b;
  }
};

TEST(AptJobs, CheckRunsUpdateThenListsQuietly) {
  panel::testing::FakeProgs fake;
  fake.Add("apt-get", {.out = "Hit:1 file:/srv/repo bookworm-security InRelease\nReading package lists...\n"});
  fake.Add("apt", {.out = fixture("apt_list_upgradable.txt")});
  StringWriter w;
  auto r = aptCheckJob(w);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->find(R"("packages":[{"name":"zuvaother","from":"1.0","to":"1.1","security":false},)"), std::string::npos)
      << *r;
  EXPECT_EQ(fake.CommandLines(), (std::vector<std::string>{"apt-get update", "apt list --upgradable"}));
  EXPECT_TRUE(w.text.starts_with("$ apt-get update\nHit:1")) << w.text;
  EXPECT_TRUE(w.text.ends_with("Reading package lists...\n2 Pakete können aktualisiert werden.\n")) << w.text;
  EXPECT_EQ(w.text.find("apt list"), std::string::npos);  // the listing stays out of the log
}

TEST(AptJobs, NothingToUpgradeIsAnEmptyList) {
  panel::testing::FakeProgs fake;
  fake.Add("apt-get");
  fake.Add("apt", {.out = "Listing...\n", .err = "\nWARNING: apt does not have a stable CLI interface.\n\n"});
  StringWriter w;
  auto r = aptUpgradeJob(w);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->starts_with(R"({"packages":[],"reboot_required":)")) << *r;
  EXPECT_EQ(fake.CommandLines(),
            (std::vector<std::string>{
                "apt-get update",
                "apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade",
                "apt list --upgradable"}));
  EXPECT_TRUE(w.text.ends_with("0 Pakete können aktualisiert werden.\n")) << w.text;
}

TEST(AptJobs, FailingUpdateEndsTheJob) {
  panel::testing::FakeProgs fake;
  fake.Add("apt-get", {.err = "Err:1 http://deb.debian.org/debian bookworm InRelease\n  Temporary failure resolving "
                              "'deb.debian.org'\nReading package lists...\nW: Failed to fetch\nW: Some index files "
                              "failed\nE: no network\nE: really none\n",
                       .status = 100});
  StringWriter w;
  auto r = aptUpgradeJob(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "apt-get:   Temporary failure resolving 'deb.debian.org' | Reading package lists... | W: Failed to fetch "
            "| W: Some index files failed | E: no network | E: really none");
  EXPECT_EQ(fake.CommandLines(), (std::vector<std::string>{"apt-get update"}));
}

TEST(AptJobs, TwoJobsNeverRunAptAtOnce) {
  panel::testing::FakeProgs fake;
  fake.Add("apt-get", {.sleep_ms = 200});
  fake.Add("apt", {.out = "Listing...\n"});
  StringWriter w1, w2;
  std::thread a([&] { (void)aptCheckJob(w1); });
  std::thread b([&] { (void)aptCheckJob(w2); });
  a.join();
  b.join();
  EXPECT_EQ(fake.CommandLines(), (std::vector<std::string>{"apt-get update", "apt list --upgradable",
                                                           "apt-get update", "apt list --upgradable"}));
}

}  // namespace
}  // namespace panel::system

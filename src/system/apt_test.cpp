/*
 * Tests for apt: parseUpgradable on a captured listing and on single lines, then the check and
 * upgrade jobs on a FakeMachine, with a writer that collects the job log. The job tests pin the
 * exact command lines and their environment, what reaches the log and what stays out of it, and
 * how a failing program becomes the job's error text. One test runs a check and an upgrade on two
 * threads and requires that their apt calls never overlap or interleave. The last test covers the
 * sample jobs, which only log their commands and return a fixed result.
 */
#include "system/apt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/goutil.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::system {
namespace {

using testing::FakeMachine;
using testing::ProgReply;
using testing::TestData;
using texts = std::vector<std::string>;

TEST(AptParse, CapturedList) {
  auto p = parseUpgradable(TestData("apt_list_upgradable.txt"));
  // Package fields go Name, From, To, Security, so "1.0" is the installed version and "1.1" the
  // candidate; the expected order is the file's line order, since parseUpgradable appends as it
  // reads.
  EXPECT_EQ(p, (std::vector<Package>{{"zuvaother", "1.0", "1.1", false}, {"zuvatest", "1.0", "2.0", true}}));
}

// Worked line: fields are name/suites, candidate, arch, "[upgradable", "from:", "installed]"; f[5]
// loses its "]" and "noble-security" among the suites sets Security, while a suite list like
// "bookworm-updates" does not.
TEST(AptParse, Lines) {
  // Edge cases: a line without "/" keeps its whole first field as Name; "from: ]" still gives six
  // fields, but From is empty after the "]" is stripped; "/bookworm" has an empty Name; 70000 is
  // over kMaxLine, so the loop stops and "b" is never read.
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
  // Only the first 80 characters go into the failure message, which keeps the 70000-character case
  // readable.
  for (const auto& c : cases) EXPECT_EQ(parseUpgradable(c.text), c.want) << c.text.substr(0, 80);
}

// The mutex makes each Write append its chunk whole when writes come from more than one thread.
struct stringWriter : agent::Writer {
  std::mutex mu;
  std::string text;
  void Write(std::string_view b) override {
    std::lock_guard l(mu);
    text += b;
  }
};

// Each test gets a fresh fake machine and an empty log.
class AptJobs : public ::testing::Test {
 protected:
  FakeMachine m;
  stringWriter w;
};

// The reboot-required file only has to exist for reboot_required to be true; its content is empty
// here.
TEST_F(AptJobs, CheckRunsUpdateThenListsQuietly) {
  m.Program("apt-get", {.out = "Hit:1 file:/srv/repo bookworm-security InRelease\nReading package lists...\n"});
  m.Program("apt", {.out = TestData("apt_list_upgradable.txt")});
  m.SetFile("/var/run/reboot-required", "");
  auto r = aptCheckJob(m, w);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(r->find(R"("packages":[{"name":"zuvaother","from":"1.0","to":"1.1","security":false},)"), std::string::npos)
      << *r;
  EXPECT_NE(r->find(R"("reboot_required":true)"), std::string::npos) << *r;
  // update must run before the listing, so the list reflects fresh indexes.
  EXPECT_EQ(m.CommandLines(), (texts{"apt-get update", "apt list --upgradable"}));
  // Every call, the listing included, runs with both variables and nothing else.
  for (const auto& c : m.Calls()) EXPECT_EQ(c.env, (texts{"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"})) << c.prog;
  EXPECT_TRUE(w.text.starts_with("$ apt-get update\nHit:1")) << w.text;
  // The log ends with a summary line whose count (2) comes from the parsed packages, not from
  // apt's own output.
  EXPECT_TRUE(w.text.ends_with("Reading package lists...\n2 Pakete können aktualisiert werden.\n")) << w.text;
  EXPECT_EQ(w.text.find("apt list"), std::string::npos);  // the listing stays out of the log
}

// An apt listing with only its header and warning yields "packages":[] rather than null, and with
// no reboot-required file the flag is false.
TEST_F(AptJobs, NothingToUpgradeIsAnEmptyList) {
  m.Program("apt-get");
  m.Program("apt", {.out = "Listing...\n\nWARNING: apt does not have a stable CLI interface.\n\n"});
  auto r = aptUpgradeJob(m, w);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->starts_with(R"({"packages":[],"reboot_required":false,)")) << *r;
  EXPECT_EQ(m.CommandLines(),
            (texts{"apt-get update",
                   "apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade",
                   "apt list --upgradable"}));
  EXPECT_TRUE(w.text.ends_with("0 Pakete können aktualisiert werden.\n")) << w.text;
}

// apt-get exits with 100, so the job stops at update: no upgrade and no listing run.
TEST_F(AptJobs, FailingStepsEndTheJob) {
  m.Program("apt-get", {.out = "Err:1 http://deb.debian.org/debian bookworm InRelease\n  Temporary failure resolving "
                               "'deb.debian.org'\nReading package lists...\nW: Failed to fetch\nW: Some index files "
                               "failed\nE: no network\nE: really none\n",
                        .status = 100});
  auto r = aptUpgradeJob(m, w);
  ASSERT_FALSE(r);
  // The error is "program: " plus output lines joined by " | "; the test expects only the last six
  // of the seven lines, so the Err:1 line is left out.
  EXPECT_EQ(r.error().text,
            "apt-get:   Temporary failure resolving 'deb.debian.org' | Reading package lists... | W: Failed to fetch "
            "| W: Some index files failed | E: no network | E: really none");
  EXPECT_EQ(m.CommandLines(), texts{"apt-get update"});

  // A second machine on which update succeeds but the listing fails shows that the list step's
  // failure also ends a check job, with "apt: " before the text.
  FakeMachine noList;
  noList.Program("apt-get");
  noList.Program("apt", {.out = "E: Could not get lock /var/lib/dpkg/lock\n", .status = 100});
  r = aptCheckJob(noList, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "apt: E: Could not get lock /var/lib/dpkg/lock");
}

// inside counts apt-get calls in flight and most records the highest count; the 50 ms sleep keeps
// each call open long enough for an overlap to show.
TEST_F(AptJobs, TwoJobsNeverRunAptAtOnce) {
  std::atomic<int> inside = 0, most = 0;
  m.On("apt-get", [&](const texts&) {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --inside;
    return ProgReply{};
  });
  m.Program("apt", {.out = "Listing...\n"});
  stringWriter w2;
  std::thread a([&] { (void)aptCheckJob(m, w); });
  std::thread b([&] { (void)aptUpgradeJob(m, w2); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
  // whichever job came first, its calls are not interleaved with the other's
  const texts check = {"apt-get update", "apt list --upgradable"};
  const texts upgrade = {"apt-get update",
                         "apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade",
                         "apt list --upgradable"};
  // The two acceptable sequences: all of one job's calls, then all of the other's, in either
  // order.
  texts checkFirst = check, upgradeFirst = upgrade;
  checkFirst.insert(checkFirst.end(), upgrade.begin(), upgrade.end());
  upgradeFirst.insert(upgradeFirst.end(), check.begin(), check.end());
  auto lines = m.CommandLines();
  EXPECT_TRUE(lines == checkFirst || lines == upgradeFirst) << go::Join(lines, "\n");
}

// With true the sample logs both the update and the upgrade command, with false only the update;
// the returned JSON must unmarshal into an AptResult with two packages.
TEST(AptTestMode, SampleJobsLogTheirCommands) {
  stringWriter w;
  auto r = aptSampleJob(true, w);
  ASSERT_TRUE(r);
  EXPECT_EQ(w.text,
            "$ apt-get update\n"
            "$ apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold upgrade\n");
  AptResult res;
  ASSERT_TRUE(json::Unmarshal(*r, res));
  EXPECT_EQ(res.Packages.size(), 2u);
  stringWriter check;
  ASSERT_TRUE(aptSampleJob(false, check));
  EXPECT_EQ(check.text, "$ apt-get update\n");
}

}  // namespace
}  // namespace panel::system

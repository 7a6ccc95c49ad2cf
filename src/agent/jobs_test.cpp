/*
 * Tests the job table through its registered job.get, job.list and job.cancel handlers, found with
 * Lookup as the server would find them. The fixture points PANEL_LOG at a fresh temporary folder
 * that has a jobs subfolder, empties the table and installs a settable clock, so job IDs and
 * expiry can be predicted. TearDown restores the system clock and empties the table again. Jobs
 * run on their own threads, so the tests poll with waitEnd or spin on atomics shared with the job
 * body.
 */
#include "agent/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/registry.h"

namespace panel::agent {
namespace {

namespace fs = std::filesystem;

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = fs::temp_directory_path() / "jobs-XXXXXX";
    dir_ = ::mkdtemp(t.data());
    ::umask(022);
    // The jobs subfolder is created up front because the job code opens log files only inside it.
    fs::create_directory(dir_ + "/jobs");
    ::setenv("PANEL_LOG", dir_.c_str(), 1);
    RegisterJobActions();
    ResetJobsForTest();
    // The clock starts at 1700000000, so with the counter reset the first IDs are "1700000000-1"
    // and "1700000000-2".
    SetJobClockForTest([this] { return Time::Unix(now_.load()); });
  }
  void TearDown() override {
    SetJobClockForTest(nullptr);
    ResetJobsForTest();
    ::unsetenv("PANEL_LOG");
    fs::remove_all(dir_);
  }

  // Runs an action's handler directly and returns its reply text. A missing registration shows up
  // as "missing action".
  static Result<std::string> call(std::string_view action, std::string_view params) {
    const Handler* h = Lookup(action);
    if (!h) return Fail("missing action");
    return (*h)(params);
  }
  static Job get(const std::string& id) {
    auto r = call("job.get", R"({"id":")" + id + R"("})");
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    Job j;
    if (r) {
      EXPECT_TRUE(json::Unmarshal(*r, j));
    }
    return j;
  }
  // Waits until the job has ended (jobs run in their own thread).
  static Job waitEnd(const std::string& id) {
    // 2000 tries 5 ms apart gives a job about 10 s to end.
    for (int i = 0; i < 2000; ++i) {
      Job j = get(id);
      if (j.Status != "running") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  static std::vector<Job> list() {
    auto r = call("job.list", "");
    EXPECT_TRUE(r);
    std::vector<Job> out;
    if (r) {
      EXPECT_TRUE(json::Unmarshal(*r, out));
    }
    return out;
  }

  std::string dir_;
  std::atomic<int64_t> now_{1700000000};
};

TEST_F(JobsTest, IdsEndingsAndLogFile) {
  std::string ok = StartJob("apt.check", "Paketquellen prüfen", [](Writer& w) {
    w.Write("line one\n");
    return JobValue(std::vector<int>{1, 2});
  });
  std::string bad = StartJob("fw.enable", "Firewall einschalten", [](Writer& w) -> JobResult {
    w.Write("trying\n");
    return Fail("ufw: kaputt");
  });
  EXPECT_EQ(ok, "1700000000-1");
  EXPECT_EQ(bad, "1700000000-2");

  Job j = waitEnd(ok);
  EXPECT_EQ(j.Status, "done");
  EXPECT_EQ(j.Type, "apt.check");
  EXPECT_EQ(j.Title, "Paketquellen prüfen");
  EXPECT_EQ(j.Result.text, "[1,2]");
  // The job's output is followed by the "\nFertig.\n" that finish appends on success.
  EXPECT_EQ(j.Log, "line one\n\nFertig.\n");
  EXPECT_EQ(j.Progress, -1);
  EXPECT_FALSE(j.Cancel);

  j = waitEnd(bad);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.Error, "ufw: kaputt");
  EXPECT_TRUE(j.Result.empty());
  EXPECT_EQ(j.Log, "trying\n\nFEHLER: ufw: kaputt\n");

  std::string file = dir_ + "/jobs/" + bad + ".log";
  std::ifstream f(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), j.Log);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The log file keeps the 0640 mode requested when it was opened.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(JobsTest, WireFormOfARunningJob) {
  std::atomic<bool> release{false};
  std::string id = StartJobCtx("gs.create", "x", true, [&](std::stop_token, Writer&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return JobNull();
  });
  auto r = call("job.get", R"({"ID":")" + id + R"("})");  // keys match in any case
  ASSERT_TRUE(r);
  std::string started = Time::Unix(now_).Format();
  // A running job has the zero time as "ended" and progress -1, and the reply has no result, error
  // or log fields.
  EXPECT_EQ(*r, R"({"id":")" + id + R"(","type":"gs.create","title":"x","status":"running","started":")" + started +
                    R"(","ended":"0001-01-01T00:00:00Z","progress":-1,"cancelable":true})");
  release = true;
  Job j = waitEnd(id);
  EXPECT_EQ(j.Result.text, "null");
}

// Long work reports how far it has come; job.get and job.list show it while
// the job runs, out-of-range figures are clamped.
TEST_F(JobsTest, ProgressFromTheJob) {
  std::atomic<int> step{0};
  std::atomic<bool> next{false};
  std::string id = StartJob("gs.create", "x", [&](Writer& w) {
    // 250 is clamped to 100 by the writer's Progress, and 40 passes through unchanged.
    for (auto [pct, detail] : {std::pair{40, "400 von 1000 MB"}, std::pair{250, "fertig"}}) {
      w.Progress(pct, detail);
      ++step;
      while (!next.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return JobNull();
  });
  while (step < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Job j = get(id);
  EXPECT_EQ(j.Progress, 40);
  EXPECT_EQ(j.Detail, "400 von 1000 MB");
  // job.list builds its entries the same way, so the progress of a running job shows there too.
  EXPECT_EQ(list().at(0).Progress, 40);
  next = true;
  while (step < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(get(id).Progress, 100);
  next = true;
  waitEnd(id);
}

TEST_F(JobsTest, CrashBecomesInternalError) {
  std::string id = StartJob("apt.upgrade", "t", [](Writer&) -> JobResult {
    // at(3) on an empty vector throws out_of_range, which the job body catches and turns into an
    // "interner Fehler: " failure.
    return JobValue(std::vector<int>{}.at(3));
  });
  Job j = waitEnd(id);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_TRUE(j.Error.starts_with("interner Fehler: ")) << j.Error;
}

TEST_F(JobsTest, LongLogIsCutToItsEnd) {
  std::string big;
  // 70000 bytes plus the 9-byte "\nFertig.\n" makes 70009. job.get keeps the last 60000 and puts
  // "…\n" in front.
  for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  std::string id = StartJob("apt.upgrade", "t", [&](Writer& w) {
    w.Write(big);
    return JobNull();
  });
  Job j = waitEnd(id);
  std::string whole = big + "\nFertig.\n";
  EXPECT_EQ(j.Log, "…\n" + whole.substr(whole.size() - 60000));
}

TEST_F(JobsTest, ListIsNewestFirstAndCapped) {
  EXPECT_EQ(call("job.list", "").value(), "[]");
  // 61 jobs, each started one second later. The cap of 60 drops the oldest, "1700000001-1", and
  // the newest, "1700000061-61", comes first.
  for (int i = 0; i < 61; ++i) {
    now_ += 1;
    waitEnd(StartJob("apt.check", "t", [](Writer&) { return JobValue(42); }));
  }
  auto jobs = list();
  ASSERT_EQ(jobs.size(), 60u);
  EXPECT_EQ(jobs.front().ID, "1700000061-61");
  EXPECT_EQ(jobs.back().ID, "1700000002-2");
  for (const auto& j : jobs) {
    // job.list clears each result and never fills the log.
    EXPECT_TRUE(j.Result.empty());
    EXPECT_TRUE(j.Log.empty());
  }
}

TEST_F(JobsTest, CancelTexts) {
  std::atomic<bool> release{false};
  std::string plain = StartJob("apt.upgrade", "t", [&](Writer&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return JobNull();
  });
  std::string stoppable = StartJobCtx("gs.create", "t", true, [](std::stop_token st, Writer&) -> JobResult {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Fail("abgebrochen");
  });
  auto cancel = [&](const std::string& id) { return call("job.cancel", R"({"id":")" + id + R"("})"); };

  auto r = cancel(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "dieser Job kann nicht abgebrochen werden");
  // An unknown ID gets the same text as a job that has ended.
  r = cancel("0-99");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Job läuft nicht");
  // A numeric id fails to decode, so parameter validation rejects it.
  r = call("job.cancel", R"({"id":5})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ungültige Parameter");

  r = cancel(stoppable);
  ASSERT_TRUE(r);
  // A successful cancel replies with the JSON "null".
  EXPECT_EQ(*r, "null");
  Job j = waitEnd(stoppable);
  EXPECT_EQ(j.Error, "abgebrochen");
  // Cancel is reported only while a job runs, so an ended job shows false even though it was
  // cancelable.
  EXPECT_FALSE(j.Cancel);
  r = cancel(stoppable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Job läuft nicht");

  release = true;
  waitEnd(plain);
  auto g = call("job.get", R"({"id":"nope"})");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text, "Job nicht gefunden (Agent neu gestartet?)");
}

TEST_F(JobsTest, EndedJobsExpireAfterSixHours) {
  const int64_t t0 = now_;
  std::string old = StartJob("apt.check", "t", [](Writer&) { return JobNull(); });
  waitEnd(old);
  now_ = t0 + 2 * 3600;
  std::string recent = StartJob("apt.check", "t", [](Writer&) { return JobNull(); });
  waitEnd(recent);
  // Expiry happens only when a new job starts, so a third job is started here. old ended 7 h ago,
  // past the 6 h kJobKeep, and leaves the table. recent ended 5 h ago and stays.
  now_ = t0 + 7 * 3600;  // old ended 7 hours ago, recent 5 hours ago
  StartJob("apt.check", "t", [](Writer&) { return JobNull(); });
  auto g = call("job.get", R"({"id":")" + old + R"("})");
  ASSERT_FALSE(g);
  EXPECT_TRUE(call("job.get", R"({"id":")" + recent + R"("})"));
  EXPECT_TRUE(fs::exists(dir_ + "/jobs/" + old + ".log"));  // the file stays
}

TEST_F(JobsTest, CleanupRemovesOldLogsAndCutsUpdateLog) {
  Time now = Time::Now();
  auto touch = [&](const std::string& name, int days_ago) {
    std::string p = dir_ + "/jobs/" + name;
    std::ofstream(p) << "x";
    // Sets both access and modification time. Cleanup compares the modification time with a 30-day
    // cutoff, so the 31-day file goes and the 29-day file stays.
    timespec ts[2] = {{now.UnixSec() - days_ago * 86400, 0}, {now.UnixSec() - days_ago * 86400, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };
  touch("old.log", 31);
  touch("young.log", 29);
  std::string ulog;
  // 6 MiB is over the 5 MiB limit, so cleanup keeps only the last 1 MiB of the file.
  for (size_t i = 0; ulog.size() < 6 * 1024 * 1024; ++i) ulog += std::to_string(i) + "\n";
  ulog.resize(6 * 1024 * 1024);
  std::ofstream(dir_ + "/update.log", std::ios::binary) << ulog;

  CleanupLogs(now);
  EXPECT_FALSE(fs::exists(dir_ + "/jobs/old.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/jobs/young.log"));
  std::ifstream f(dir_ + "/update.log", std::ios::binary);
  std::string cut(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(cut, ulog.substr(ulog.size() - 1024 * 1024));

  CleanupLogs(now);  // under the limit now: unchanged
  std::ifstream f2(dir_ + "/update.log", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f2), {}).size(), 1024u * 1024u);
}

}  // namespace
}  // namespace panel::agent

#include "agent/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/registry.h"
#include "core/fd.h"
#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/log.h"
#include "core/paths.h"

namespace panel::agent {

namespace {

namespace fs = std::filesystem;

constexpr auto kLogMaxAge = std::chrono::hours(24 * 30);
constexpr auto kCleanupEvery = std::chrono::hours(24);
constexpr uintmax_t kUpdateLogMax = 5 * 1024 * 1024;
constexpr uintmax_t kUpdateLogKeep = 1024 * 1024;
// Jobs running at once, each in a thread of its own. Real use has a few
// (a creation, a backup, a package check); past this many a new job ends at
// once as failed with kTooManyJobs instead of taking another thread.
constexpr size_t kMaxRunningJobs = 32;
constexpr const char* kTooManyJobs = "zu viele laufende Aufträge im Agenten – bitte warten, bis einer fertig ist";

// A job's output writer: the whole output in memory plus the job's log file.
// Guards itself; taken after the job-table lock when both are needed.
class lockedBuf : public Writer {
 public:
  explicit lockedBuf(int fd) : fd_(fd) {}
  ~lockedBuf() override { closeFile(); }

  void Write(std::string_view b) override {
    std::lock_guard l(mu_);
    // A failed write is ignored: the file is a copy, memory stays complete.
    if (fd_ >= 0) (void)WriteAll(fd_, b);
    out_.append(b);
  }
  void Progress(int percent, std::string_view detail) override {
    std::lock_guard l(mu_);
    progress_ = percent < -1 ? -1 : percent > 100 ? 100 : percent;
    detail_ = detail;
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }
  void Fill(Job& j) {
    std::lock_guard l(mu_);
    j.Progress = progress_;
    j.Detail = detail_;
  }
  void closeFile() {
    std::lock_guard l(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::stop_source cancel;

 private:
  std::mutex mu_;
  std::string out_;
  int fd_ = -1;
  int progress_ = -1;
  std::string detail_;
};

struct entry {
  Job job;
  uint64_t seq = 0;
  bool cancelable = false;
};

// The job table. Lock order: mu, then a job's lockedBuf.
std::mutex mu;
std::map<std::string, entry> jobs;
std::map<std::string, std::shared_ptr<lockedBuf>> bufs;
uint64_t counter = 0;
Clock clockFn;  // guarded by mu; empty = system clock

Time now() { return clockFn ? clockFn() : Time::Now(); }

// The job's log file, or -1 to keep the log in memory only. The folder must
// be the agent's own (CheckPrivateDir) and the file is never reached
// through a link: the agent writes it as root.
int openLog(const std::string& id) {
  std::string dir = go::JoinPath({paths::Log(), "jobs"});
  if (!CheckPrivateDir(dir)) return -1;
  std::string path = go::JoinPath({dir, id + ".log"});
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
}

void finish(const std::string& id, const std::shared_ptr<lockedBuf>& buf, const JobResult& r) {
  {
    std::lock_guard l(mu);
    auto it = jobs.find(id);
    if (it != jobs.end()) {
      Job& j = it->second.job;
      j.Ended = now();
      if (!r) {
        j.Status = "failed";
        j.Error = r.error().text;
      } else {
        j.Status = "done";
        j.Result.text = *r;
      }
    }
    if (!r) buf->Write("\nFEHLER: " + r.error().text + "\n");
    else buf->Write("\nFertig.\n");
  }
  buf->closeFile();
}

// A copy for a reply: progress and detail from the writer, cancelable only
// while running.
Job snapshot(const entry& e, lockedBuf& buf) {
  Job j = e.job;
  buf.Fill(j);
  j.Cancel = e.cancelable && j.Status == "running";
  return j;
}

Result<std::vector<Job>> jobList(std::string_view) {
  std::vector<std::pair<uint64_t, Job>> all;
  {
    std::lock_guard l(mu);
    for (auto& [id, e] : jobs) {
      Job j = snapshot(e, *bufs[id]);
      j.Result = {};
      all.emplace_back(e.seq, std::move(j));
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second.Started == b.second.Started) return a.first > b.first;
    return b.second.Started < a.second.Started;
  });
  std::vector<Job> out;
  for (auto& [seq, j] : all) {
    if (out.size() == kJobListMax) break;
    out.push_back(std::move(j));
  }
  return out;
}

Result<Job> jobGet(std::string_view params) {
  IDParams p;
  if (auto st = Decode(params, p); !st) return std::unexpected(st.error());
  std::lock_guard l(mu);
  auto it = jobs.find(p.ID);
  if (it == jobs.end()) return Fail("Job nicht gefunden (Agent neu gestartet?)");
  auto& buf = *bufs[p.ID];
  Job j = snapshot(it->second, buf);
  std::string log = buf.Output();
  if (log.size() > kJobLogMax) log = "…\n" + log.substr(log.size() - kJobLogMax);
  j.Log = std::move(log);
  return j;
}

Status jobCancel(std::string_view params) {
  IDParams p;
  if (auto st = Decode(params, p); !st) return st;
  std::lock_guard l(mu);
  auto it = jobs.find(p.ID);
  if (it == jobs.end() || it->second.job.Status != "running") return Fail("Job läuft nicht");
  if (!it->second.cancelable) return Fail("dieser Job kann nicht abgebrochen werden");
  bufs[p.ID]->cancel.request_stop();
  return {};
}

}  // namespace

std::string StartJobCtx(const std::string& type, const std::string& title, bool cancelable, JobFunc fn) {
  std::shared_ptr<lockedBuf> buf;
  std::string id;
  bool tooMany = false;
  {
    std::lock_guard l(mu);
    tooMany = std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) {
                return kv.second.job.Status == "running";
              }) >= static_cast<std::ptrdiff_t>(kMaxRunningJobs);
    Time start = now();
    ++counter;
    id = fmt::format("{}-{}", start.UnixSec(), counter);
    buf = std::make_shared<lockedBuf>(openLog(id));
    entry e;
    e.seq = counter;
    e.cancelable = cancelable;
    e.job.ID = id;
    e.job.Type = type;
    e.job.Title = title;
    e.job.Status = "running";
    e.job.Started = start;
    jobs[id] = std::move(e);
    bufs[id] = buf;
    for (auto it = jobs.begin(); it != jobs.end();) {
      const Job& j = it->second.job;
      if (j.Status != "running" && start.Sub(j.Ended) > kJobKeep) {
        bufs.erase(it->first);
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (tooMany) {
    finish(id, buf, Fail(ErrorKind::Unavailable, kTooManyJobs));
    return id;
  }
  auto body = [id, buf, fn = std::move(fn)]() {
    JobResult r = Fail("");
    try {
      r = fn(buf->cancel.get_token(), *buf);
    } catch (const std::exception& ex) {
      r = Failf("interner Fehler: {}", ex.what());
    } catch (...) {
      r = Fail("interner Fehler: unbekannter Fehler");
    }
    finish(id, buf, r);
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& ex) {
    // No task to run it in: the job must not stay "running" for ever.
    finish(id, buf, Failf("interner Fehler: {}", ex.what()));
  }
  return id;
}

std::string StartJob(const std::string& type, const std::string& title, SimpleJobFunc fn) {
  return StartJobCtx(type, title, false, [fn = std::move(fn)](std::stop_token, Writer& w) { return fn(w); });
}

void RegisterJobActions() {
  Handle("job.list", jobList);
  Handle("job.get", jobGet);
  Handle("job.cancel", jobCancel);
}

void CleanupLogs(Time t) {
  std::error_code ec;
  fs::path dir = fs::path(paths::Log()) / "jobs";
  const int64_t cutoff = t.UnixSec() - std::chrono::duration_cast<std::chrono::seconds>(kLogMaxAge).count();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec < cutoff) fs::remove_all(it->path(), ec);
  }

  std::string ulog = go::JoinPath({paths::Log(), "update.log"});
  struct stat st{};
  if (::stat(ulog.c_str(), &st) != 0 || static_cast<uintmax_t>(st.st_size) <= kUpdateLogMax) return;
  int fd = ::open(ulog.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string tail(kUpdateLogKeep, '\0');
  off_t from = st.st_size - static_cast<off_t>(kUpdateLogKeep);
  ssize_t got = ::pread(fd, tail.data(), tail.size(), from);
  // Rewritten in place, so a writer appending to the open file keeps logging.
  if (got == static_cast<ssize_t>(tail.size()) && ::pwrite(fd, tail.data(), tail.size(), 0) == got)
    (void)::ftruncate(fd, got);
  ::close(fd);
}

void StartLogCleanup() {
  std::thread([] {
    for (;;) {
      CleanupLogs(Time::Now());
      std::this_thread::sleep_for(kCleanupEvery);
    }
  }).detach();
}

void SetJobClockForTest(Clock c) {
  std::lock_guard l(mu);
  clockFn = std::move(c);
}

void ResetJobsForTest() {
  std::lock_guard l(mu);
  jobs.clear();
  bufs.clear();
  counter = 0;
}

}  // namespace panel::agent

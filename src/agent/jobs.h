#pragma once
// Background jobs of the agent: long actions return {"job": id} at once while
// the job runs in its own task and writes its log to memory and to a file.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/records.h"
#include "agent/runner.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"

namespace panel::agent {

// A job's result: the JSON encoding of its value ("null" for none).
using JobResult = Result<std::string>;

// job function with cancellation; w is the job's output writer
using JobFunc = std::function<JobResult(std::stop_token, Writer& w)>;
// job function without cancellation
using SimpleJobFunc = std::function<JobResult(Writer& w)>;

std::string StartJobCtx(const std::string& type, const std::string& title, bool cancelable, JobFunc fn);
std::string StartJob(const std::string& type, const std::string& title, SimpleJobFunc fn);

// Encodes a job result value.
template <class T>
JobResult JobValue(const T& v) {
  return json::Marshal(v);
}
inline JobResult JobNull() { return std::string("null"); }

// Limits of the job table and its replies.
inline constexpr size_t kJobListMax = 60;
inline constexpr size_t kJobLogMax = 60000;
inline constexpr std::chrono::hours kJobKeep{6};

// Registers job.list, job.get and job.cancel.
void RegisterJobActions();

// Daily maintenance of the log directory: job logs last written more than 30
// days before now are removed; an update.log over 5 MiB keeps its last 1 MiB.
void CleanupLogs(Time now);
// Runs CleanupLogs at once and then every 24 hours in a background thread.
void StartLogCleanup();

// Tests: the clock of the job table (nullptr restores the system clock) and an
// empty table with the counter back at zero.
void SetJobClockForTest(Clock c);
void ResetJobsForTest();

}  // namespace panel::agent

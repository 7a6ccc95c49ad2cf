#pragma once
// Background jobs of the agent: long actions return {"job": id} at once while
// the job runs in its own task and writes its log to memory and to a file.
#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/runner.h"
#include "core/error.h"
#include "core/json.h"

namespace panel::agent {

// A job's result: the JSON encoding of its value ("null" for none).
using JobResult = Result<std::string>;

// job function with cancellation; w is the job's output writer
using JobFunc = std::function<JobResult(std::stop_token, Writer& w)>;
// job function without cancellation
using SimpleJobFunc = std::function<JobResult(Writer& w)>;

std::string StartJobCtx(const std::string& type, const std::string& title, bool cancelable, JobFunc fn);
std::string StartJob(const std::string& type, const std::string& title, SimpleJobFunc fn);

// Reply of every action that starts a job: {"job": id}.
struct JobStarted {
  std::string Job;
  template <class V>
  void json(V& v) {
    v("job", Job);
  }
};

// Encodes a job result value.
template <class T>
JobResult JobValue(const T& v) {
  return json::Marshal(v);
}
inline JobResult JobNull() { return std::string("null"); }

}  // namespace panel::agent

#pragma once
// The records every action family shares, as they travel between the web
// panel and the agent: {"id"} parameters, the {"ok"} reply, the {"job"} reply
// of an action that starts a job and a job as job.list and job.get report it.
// Header only, on the core alone, so the web panel and the records headers of
// the action families use them without the agent's job machinery.
#include <string>

#include "core/json.h"
#include "core/timeutil.h"

namespace panel::agent {

// {"id":"…"}: the parameters of an action about one thing.
struct IDParams {
  std::string ID;
  template <class V>
  void json(V& v) {
    v("id", ID);
  }
};

// {"ok":true}: a change that has nothing else to say.
struct OkReply {
  bool OK = true;
  template <class V>
  void json(V& v) {
    v("ok", OK);
  }
};

// Reply of every action that starts a job: {"job": id}.
struct JobStarted {
  std::string Job;
  template <class V>
  void json(V& v) {
    v("job", Job);
  }
};

// A job as it travels in the replies of job.list and job.get.
struct Job {
  std::string ID;      // "<start unix seconds>-<counter>"
  std::string Type;    // the action that started it
  std::string Title;
  std::string Status;  // "running", "done" or "failed"
  Time Started;
  Time Ended;          // zero while running
  std::string Error;
  json::Raw Result;    // job.get only
  std::string Log;     // job.get only
  int Progress = -1;   // percent, -1 = unknown
  std::string Detail;
  bool Cancel = false;  // running and cancelable
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("type", Type);
    v("title", Title);
    v("status", Status);
    v("started", Started);
    v("ended", Ended);
    v("error", Error, json::kOmitEmpty);
    v("result", Result, json::kOmitEmpty);
    v("log", Log, json::kOmitEmpty);
    v("progress", Progress);
    v("detail", Detail, json::kOmitEmpty);
    v("cancelable", Cancel, json::kOmitEmpty);
  }
};

}  // namespace panel::agent

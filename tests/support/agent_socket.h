#pragma once
// An agent serving the registered actions on its socket in a temporary
// folder, in test mode, for tests that go through the socket protocol and the
// panel's client end to end. The server and the environment are
// process-wide: hold one per test suite (SetUpTestSuite/TearDownTestSuite).
//
//   static inline std::unique_ptr<testing::SocketAgent> sock;
//   static void SetUpTestSuite() {
//     sock = std::make_unique<testing::SocketAgent>(std::vector<std::string>{"PANEL_DATA"},
//                                                    testing::SocketAgent::Env{{"PANEL_LISTEN", ":9443"}},
//                                                    [] { system::Register(); });
//   }
//   static void TearDownTestSuite() { sock.reset(); }
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/client.h"
#include "agent/jobs.h"
#include "agent/registry.h"
#include "agent/server.h"
#include "core/paths.h"
#include "support/testutil.h"

namespace panel::testing {

class SocketAgent {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // PANEL_RUN, PANEL_LOG and each variable in folders get a folder of their
  // own below a fresh temporary one; env sets further variables. The core
  // actions and those of registerActions are registered before the server
  // starts.
  SocketAgent(const std::vector<std::string>& folders, const Env& env, const std::function<void()>& registerActions) {
    std::vector<std::string> all = {"PANEL_RUN", "PANEL_LOG"};
    all.insert(all.end(), folders.begin(), folders.end());
    for (const auto& name : all) {
      std::string d = dir_ / name;
      std::filesystem::create_directories(d);
      env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), d));
    }
    env_.push_back(std::make_unique<ScopedEnv>("PANEL_DRYRUN", "1"));
    for (const auto& [name, value] : env) env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    agent::RegisterCore();
    registerActions();
    server_ = std::thread([] { (void)agent::Serve(); });
    for (int i = 0; i < 500 && !std::filesystem::exists(paths::Socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SocketAgent() {
    agent::StopServeForTest();
    if (server_.joinable()) server_.join();
  }
  SocketAgent(const SocketAgent&) = delete;
  SocketAgent& operator=(const SocketAgent&) = delete;

  const std::string& dir() const { return dir_.path(); }

  // Starts the job action with params over the socket and follows it until
  // it no longer runs.
  template <class P>
  static agent::Job RunJob(const char* action, const P& params) {
    agent::JobStarted started;
    if (auto st = agent::Call(action, params, started); !st) {
      agent::Job failed;
      failed.Status = "failed";
      failed.Error = st.error().text;
      return failed;
    }
    agent::Job job;
    for (int i = 0; i < 1000; ++i) {
      if (!agent::Call("job.get", jobID{started.Job}, job)) break;
      if (job.Status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return job;
  }

 private:
  struct jobID {
    std::string ID;
    template <class V>
    void json(V& v) {
      v("id", ID);
    }
  };

  TempDir dir_{"agentsock"};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::thread server_;
};

}  // namespace panel::testing

/*
 * Builds the panel object shared by every handler and loop, logs activity entries into its store,
 * and follows agent jobs. WatchJob starts one detached thread per job, and that thread polls
 * through RunJobWatch. RunJobWatch takes the agent call and the wait as parameters, so its loop
 * can run without an agent or a delay.
 */
#include "web/server.h"

#include <exception>
#include <thread>

#include "agent/client.h"
#include "core/log.h"
#include "core/goutil.h"

namespace panel::web {

// limiter_ takes the clock parameter because clock_ is declared after it. notify_ is declared
// last, so st_ and clock_ are already set when it is built.
Server::Server(std::unique_ptr<store::Store> st, web::Product product, Clock clock,
               std::shared_ptr<agent::Client> agent)
    : st_(std::move(st)),
      limiter_(clock),
      product_(std::move(product)),
      clock_(std::move(clock)),
      agent_(agent ? std::move(agent) : std::make_shared<agent::SocketClient>()),
      // beside the store, so a panel on a test store keeps its queue there too
      notify_(std::make_unique<Notifier>(go::Dir(st_->Path()), clock_)) {}

void Server::LogAct(const std::string& user, const std::string& text) {
  (void)st_->Update([&](store::Data& d) -> Status {
    d.Log(user, text);
    return {};
  });
}

// The wait comes before each get, so the first look is one interval after the start. With the
// defaults, 4800 polls × 1.5 s is 7200 s, after which it returns without calling cb.
void RunJobWatch(const std::string& id, const JobWatch& w, const std::function<void(const Job&)>& cb) {
  for (int i = 0; i < w.max_polls; ++i) {
    w.wait();
    auto job = w.get(id);
    if (!job) {
      Logf("Job {}: {}", id, job.error().text);
      return;
    }
    // Any status other than "running" counts as ended, and cb runs exactly once.
    if (job->Status != "running") {
      cb(*job);
      return;
    }
  }
}

void Server::WatchJob(const std::string& id, std::function<void(const Job&)> cb) {
  // The client is shared with the watch, which may outlive any handler.
  std::thread([id, cb = std::move(cb), client = agent_] {
    JobWatch w;
    w.get = [&client](const std::string& id) -> Result<Job> {
      Job j;
      if (auto st = client->Call("job.get", IDParams{id}, j); !st) return std::unexpected(st.error());
      return j;
    };
    w.wait = [] { std::this_thread::sleep_for(kWatchInterval); };
    // An exception escaping a thread's function would call std::terminate, so it is logged here
    // instead.
    try {
      RunJobWatch(id, w, cb);
    } catch (const std::exception& e) {
      Logf("Job {}: interner Fehler: {}", id, e.what());
    }
  }).detach();
}

}  // namespace panel::web

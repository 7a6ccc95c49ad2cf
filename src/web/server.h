#pragma once
// The web panel object, one per process, shared by every handler and
// background loop: the open store, the login limiter, the product record and
// the agent client.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/client.h"
#include "core/error.h"
#include "core/timeutil.h"
#include "store/store.h"
#include "web/api.h"
#include "web/auth.h"
#include "web/http.h"
#include "web/notify.h"
#include "web/product.h"

namespace panel::web {

inline constexpr std::chrono::milliseconds kWatchInterval{1500};
inline constexpr int kWatchMaxPolls = 4800;  // two hours of polling

class Server {
 public:
  // agent: the client of the root agent; null means the socket client.
  Server(std::unique_ptr<store::Store> st, Product product, Clock clock = SystemClock(),
         std::shared_ptr<agent::Client> agent = nullptr);

  store::Store& Store() { return *st_; }
  LoginLimiter& Limiter() { return limiter_; }
  const web::Product& Product() const { return product_; }
  Time Now() const { return clock_(); }
  // Every call to the agent goes through this client; it is safe from many
  // handlers at once.
  agent::Client& Agent() { return *agent_; }
  // The notification queue and its settings, in the store's folder (read on
  // first use).
  Notifier& Notify() { return *notify_; }

  // Wraps h with the session check: a request other than GET must carry
  // "X-Requested-With: panel" (403), then a session cookie (401 "nicht
  // angemeldet") naming a stored session that has not expired (401 "Sitzung
  // abgelaufen"). The session's user is attached to the request. The result
  // is a Guarded handler: the router runs the check on the request header,
  // before a byte of the body is read.
  Handler Auth(Handler h);
  // The same check on its own, as an admission check (BodyRule::admit).
  AccessCheck Admit();

  // The user of the stored session with this key (SessionKey of the
  // cookie's token) while it has not expired and its user exists; "" else.
  // Long-lived replies (the console's stream) ask it again and again, so a
  // logout or an expiry ends them.
  std::string SessionUser(const std::string& key);

  // Adds an activity entry; a failed save is ignored.
  void LogAct(const std::string& user, const std::string& text);

  // Follows an agent job in a background task: every 1.5 s "job.get", and
  // once the job is no longer running, cb runs once with it. An agent error
  // ends the watch (logged); after two hours of "running" it ends silently.
  void WatchJob(const std::string& id, std::function<void(const Job&)> cb);

 private:
  // The session check: true with r.user set, or false with w filled.
  bool CheckAccess(Request& r, Response& w);

  std::unique_ptr<store::Store> st_;
  LoginLimiter limiter_;
  web::Product product_;
  Clock clock_;
  std::shared_ptr<agent::Client> agent_;
  std::unique_ptr<Notifier> notify_;
};

// The polling loop of WatchJob with its agent call and its wait replaceable.
struct JobWatch {
  std::function<Result<Job>(const std::string& id)> get;
  std::function<void()> wait;
  int max_polls = kWatchMaxPolls;
};
void RunJobWatch(const std::string& id, const JobWatch& w, const std::function<void(const Job&)>& cb);

}  // namespace panel::web

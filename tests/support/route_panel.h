#pragma once
// An in-process web panel for route tests: a store in a temporary folder, a
// logged-in user "erika", the routes of the caller's choice and, when given,
// a scripted agent.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "web/auth.h"
#include "web/server.h"

namespace panel::web::testing {

class RoutePanel {
 public:
  explicit RoutePanel(std::shared_ptr<agent::Client> agent = nullptr, Product product = {}) {
    char tmpl[] = "/tmp/web-routes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto st = store::Store::Open(dir_);
    if (!st) throw std::runtime_error(st.error().text);
    srv_ = std::make_unique<Server>(std::move(*st), std::move(product), SystemClock(), std::move(agent));
    (void)srv_->Store().Update([&](store::Data& d) -> Status {
      d.Users.push_back({.Name = "erika", .Role = "admin"});  // a session counts only while its user exists
      d.Sessions[SessionKey(kToken)] = {"erika", Time::Now().Add(kSessionTTL)};
      return {};
    });
  }
  ~RoutePanel() { std::filesystem::remove_all(dir_); }

  Server& S() { return *srv_; }
  Router& R() { return router_; }

  // A request of the logged-in user, with the panel's header.
  Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    Request q;
    q.method = method;
    q.path = path;
    q.body = body;
    q.headers.emplace("X-Requested-With", "panel");
    q.headers.emplace("Cookie", SessionCookieName() + "=" + kToken);
    Response w;
    auto m = router_.Find(q);
    if (!m.handler) {
      w.status = 404;
      return w;
    }
    (*m.handler)(q, w);
    return w;
  }

  // The text of the newest activity entry, "" without one.
  std::string LastActivity() {
    std::string t;
    srv_->Store().View([&](const store::Data& d) {
      if (!d.Activity.empty()) t = d.Activity[0].User + ": " + d.Activity[0].Text;
    });
    return t;
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

 private:
  std::string dir_;
  std::unique_ptr<Server> srv_;
  Router router_;
};

}  // namespace panel::web::testing

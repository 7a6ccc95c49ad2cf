#pragma once
// Runs the real executable for the web API tests: the panel ("serve") and, when
// asked, the agent, both in test mode with their own directories, and talks
// HTTPS to the panel with libcurl.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "store/store.h"

namespace panel::webtest {

struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // first, case-insensitive; "" when absent
  std::vector<std::string> All(const std::string& name) const;
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string cookie;                // "name=value"
  bool panel_header = true;          // sends "X-Requested-With: panel"
  std::string source;                // local address to connect from ("127.0.0.9"); "" any
};

class Panel {
 public:
  Panel();
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  const std::string& Root() const { return root_; }
  std::string Dir(const std::string& name) const { return root_ + "/" + name; }
  std::string StorePath() const { return Dir("data") + "/store.json"; }

  // Writes store.json before the start (the panel owns it while it runs).
  void WriteStore(const store::Data& d);
  store::Data ReadStore() const;
  // A store with one administrator "admin" whose password is pw.
  static store::Data WithAdmin(const std::string& pw);

  // Adds "NAME=value" to the environment of processes started from now on.
  void SetEnv(const std::string& kv) { extra_env_.push_back(kv); }
  void Start();  // serve; returns once /api/health answers
  void Stop();
  void StartAgent();  // agent in test mode; returns once its socket exists
  void StopAgent();

  Reply Do(const Call& c) const;
  Reply Get(const std::string& path, const std::string& cookie = "") const;
  Reply Post(const std::string& path, const std::string& body, const std::string& cookie = "") const;
  // Logs in and returns "name=token" for the cookie header; fails the test otherwise.
  std::string Login(const std::string& user, const std::string& pw) const;
  std::string Log() const;  // the panel's standard error so far

  int port() const { return port_; }
  // PANEL_VENDOR_URL of both processes; set before Start and StartAgent.
  std::string vendor_url = "http://127.0.0.1:9/";
  pid_t ServePid() const { return serve_; }
  // The executable started for serve and agent.
  std::string exe = PANEL_EXE;
  // Before Start: listen on every address (":port") instead of 127.0.0.1 only.
  void ListenEverywhere() { listen_all_ = true; }

 private:
  std::vector<std::string> env() const;
  pid_t spawn(const std::vector<std::string>& args, const std::string& log) const;
  std::string root_;
  int port_ = 0;
  bool listen_all_ = false;
  pid_t serve_ = -1, agent_ = -1;
  std::vector<std::string> extra_env_;
};

// The cookie's value from a Set-Cookie header ("name=value; …" → "name=value").
std::string CookiePair(const std::string& set_cookie);

}  // namespace panel::webtest

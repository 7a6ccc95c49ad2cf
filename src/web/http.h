#pragma once
// Transport-neutral request and response of the web panel. The HTTPS server
// (Boost.Beast, kept in server.cpp only) fills a Request, the Router picks a
// Handler, and the Response is written back with the security headers.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panel::web {

struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // raw request target, e.g. "/api/x?y=1"
  std::string path;    // decoded path without the query
  std::string query;   // raw query text without "?"
  std::multimap<std::string, std::string, CaseLess> headers;
  std::string body;
  std::string remote;  // peer address, host only
  std::map<std::string, std::string> params;  // {name} segments of the matched pattern
  std::string user;    // set by Auth for a valid session

  std::string Header(std::string_view name) const;  // "" when absent
  std::string Cookie(std::string_view name) const;  // "" when absent
  std::string PathValue(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;  // first value, decoded; "" when absent
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Body bytes not owned by the response (embedded files); used when set.
  std::string_view static_body;
  bool head_only = false;  // HEAD: headers only

  void Set(std::string name, std::string value);  // replaces a header of that name
  void Add(std::string name, std::string value);  // adds another (Set-Cookie)
  std::string Get(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// Where a handler runs: cheap handlers inline on the I/O thread, handlers that
// wait (agent calls, password hashing, outside requests) on the worker pool.
enum class Exec { Inline, Pool };

class Router {
 public:
  // pattern: "METHOD /path/{name}/…"; GET patterns also answer HEAD.
  void Handle(std::string pattern, Handler h, Exec exec = Exec::Pool);
  // Handler for every GET/HEAD that no more specific route matches.
  void Fallback(Handler h, Exec exec = Exec::Inline);

  struct Match {
    const Handler* handler = nullptr;
    Exec exec = Exec::Inline;
    bool method_not_allowed = false;  // path matched only with other methods
    std::string allow;                // value of the Allow header then
  };
  // Fills req.params on a match.
  Match Find(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    Exec exec;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  Exec fallback_exec_ = Exec::Inline;
  bool has_fallback_ = false;
};

}  // namespace panel::web

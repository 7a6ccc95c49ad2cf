#pragma once
// Transport-neutral request and response of the web panel. The HTTPS server
// (Boost.Beast, kept in server.cpp only) fills a Request, the Router picks a
// Handler, and the Response is written back with the security headers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  // For a route that spools its body: the file holding it (the body string
  // stays empty). Removed after the handler returns unless the handler
  // renamed it.
  std::string body_file;
  std::string remote;  // peer address, host only
  std::map<std::string, std::string> params;  // {name} segments of the matched pattern
  std::string user;    // set by Auth for a valid session
  // The route's admission check passed on the header (the front door ran it
  // before the body); a Guarded handler does not check again.
  bool admitted = false;
  // The share of the panel-wide budget of bodies in memory that this body
  // holds; given back when the request is gone.
  std::shared_ptr<void> body_hold;
  // For a route whose body goes to a descriptor its BodyRule::sink opened:
  // what the sink wants its handler to know (the agent's upload token),
  // and what it keeps until the request is gone (whose end can undo what
  // the sink began when the body never arrived whole).
  std::string sink_ref;
  std::shared_ptr<void> sink_hold;

  std::string Header(std::string_view name) const;  // "" when absent
  std::string Cookie(std::string_view name) const;  // "" when absent
  std::string PathValue(std::string_view name) const;
  std::string QueryValue(std::string_view name) const;  // first value, decoded; "" when absent
};

// The writing end of a streamed reply (Server-Sent Events). The transport
// makes it once the reply's header is out and hands it to Response::stream;
// every member is safe from any thread.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues bytes for the client; false once the stream has ended. A client
  // that lets more than kStreamQueueBytes wait loses the stream (it is closed
  // at once), so a reader that stalls costs the panel at most that much.
  virtual bool Send(std::string bytes) = 0;
  // Ends the stream after what is queued (at most a few seconds later).
  virtual void Close() = 0;
  // Whether the stream has ended: closed, client gone, or queue overrun.
  virtual bool Closed() const = 0;
};
inline constexpr std::size_t kStreamQueueBytes = 256 << 10;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Body bytes not owned by the response (embedded files, a mapped file);
  // used when set.
  std::string_view static_body;
  // Keeps what static_body points into alive until the reply is written
  // (a file mapping is unmapped when the last owner ends); may be empty.
  std::shared_ptr<const void> body_owner;
  bool head_only = false;  // HEAD: headers only
  // A body streamed from the read end of a pipe instead (a download of any
  // size that is never held whole): framed as 4-byte big-endian lengths each
  // followed by that many bytes (1 to kMaxStreamFrame); length 0 ends the
  // body complete, kStreamFailed ends it failed, and so does the pipe's end
  // without either: the connection is then closed before the body is
  // complete, so the client sees the failure. stream_length: the body's
  // length when known (Content-Length), -1 for chunked.
  std::shared_ptr<int> body_stream;  // the descriptor; closed with the last owner
  long long stream_length = -1;
  // Set by a handler whose 200 reply is a stream: the header goes out without
  // a length, then this runs once (on the connection's thread, so it must
  // not wait) with the sink that carries the body until the connection ends.
  // Unset for HEAD and any other status.
  std::function<void(std::shared_ptr<StreamSink>)> stream;

  void Set(std::string name, std::string value);  // replaces a header of that name
  void Add(std::string name, std::string value);  // adds another (Set-Cookie)
  std::string Get(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;
using AccessCheck = std::function<bool(Request&, Response&)>;

// A handler behind an access check (Server::Auth makes these). The router
// takes the check as the route's admission check, so it runs on the request
// header and a client without access never gets a byte of its body read;
// called directly (route tests), the check runs first.
struct Guarded {
  AccessCheck check;
  Handler inner;
  void operator()(Request& r, Response& w) const {
    if (r.admitted || check(r, w)) inner(r, w);
  }
};

// The key under which a client address is counted (connections, failed
// logins): an IPv4 address as it is, an IPv6 address by its /64 prefix
// ("2001:db8:1:2::/64"), since one subscriber usually holds a whole /64;
// every loopback address (127/8, ::1, ::ffff:127.x.y.z) is kLoopbackKey, since
// a process on this machine can pick any of them. Anything that is not an
// address is its own key.
inline constexpr const char* kLoopbackKey = "127.0.0.0/8";
std::string ClientAddressKey(std::string_view host);

// A header name the response may carry: an HTTP token (letters, digits and
// !#$%&'*+-.^_`|~), 1 to 256 bytes.
bool ValidHeaderName(std::string_view name);
// A header value the response may carry: no CR, LF, NUL or other control
// character except tab, and shorter than kMaxHeaderValue. A value that fails
// is never written: the response is replaced by a 500, so no text a client
// chose can start a header line of its own.
inline constexpr std::size_t kMaxHeaderValue = 16 << 10;
bool ValidHeaderValue(std::string_view value);

// The Location of a redirect to the clean form of a decoded path: every byte
// outside the characters a path may carry as they are is percent-escaped
// again (control characters, "%", "\", space, "?", "#", bytes above 0x7e),
// and the query (raw, as the client sent it) is appended with the same rule.
// The result always starts with a single "/" followed by something other
// than "/" or "\", so browsers never read it as another site.
std::string RedirectTarget(std::string_view clean_path, std::string_view raw_query);

// The frames of Response::body_stream.
inline constexpr std::uint32_t kMaxStreamFrame = 1 << 16;
inline constexpr std::uint32_t kStreamFailed = 0xFFFFFFFFu;
// A body_stream holder that closes the descriptor with the last owner.
std::shared_ptr<int> OwnStreamFd(int fd);

// Request bodies are read up to this size unless the route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;
// Bodies of the routes that take only a name and a password or nothing at
// all (login, logout): a few hundred bytes in real use.
inline constexpr std::size_t kSmallBodyLimit = 4 << 10;

// What a route takes as request body. Bodies above the limit are refused
// with 413 and the connection closed, as soon as the declared length or the
// bytes read pass it; the body is never held whole beyond it.
struct BodyRule {
  std::size_t limit = kDefaultBodyLimit;
  // Runs on the request header alone, before a byte of the body is read, on
  // the I/O thread (so it must not wait): returns false after filling the
  // response, which is then sent without reading the body. A route with a
  // limit above kDefaultBodyLimit must have one (Server::Admit checks the
  // session), so that a stranger cannot make the panel take a large body.
  // A route whose handler is Guarded gets its check here unless it has one.
  AccessCheck admit;
  // The folder for the body file: set, the body is written piece by piece
  // into a new file there (mode 0600) named in Request::body_file, instead
  // of memory. Required above kDefaultBodyLimit unless sink is set.
  std::function<std::string()> spool_dir;
  // Or a descriptor opened for this one body: runs on the worker pool once
  // the header passed admit (it may wait for the agent) and before a byte of
  // the body is read (a client that sent "Expect: 100-continue" gets its
  // refusal before it sends one). Returns the descriptor to write the body
  // into, or -1 after filling the response with the refusal.
  std::function<int(Request&, Response&)> sink;
};

// Where a handler runs: cheap handlers inline on the I/O thread, handlers that
// wait (agent calls, password hashing, outside requests) on the worker pool.
enum class Exec { Inline, Pool };

class Router {
 public:
  // pattern: "METHOD /path/{name}/…"; GET patterns also answer HEAD.
  // Throws std::invalid_argument for a body limit above kDefaultBodyLimit
  // without an admission check and a spool folder (a fault of the caller).
  void Handle(std::string pattern, Handler h, Exec exec = Exec::Pool, BodyRule body = {});
  // Handler for every GET/HEAD that no more specific route matches.
  void Fallback(Handler h, Exec exec = Exec::Inline);

  struct Match {
    const Handler* handler = nullptr;
    Exec exec = Exec::Inline;
    bool method_not_allowed = false;  // path matched only with other methods
    std::string allow;                // value of the Allow header then
    const BodyRule* body = nullptr;   // set with handler
  };
  // Fills req.params on a match.
  Match Find(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    Exec exec;
    BodyRule body;
  };
  std::vector<Route> routes_;
  BodyRule fallback_body_;
  Handler fallback_;
  Exec fallback_exec_ = Exec::Inline;
  bool has_fallback_ = false;
};

}  // namespace panel::web

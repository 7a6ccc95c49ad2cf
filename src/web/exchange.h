#pragma once
// One HTTP/1.1 exchange without its transport: what the panel does with a
// request header, with the body and with the reply. The TLS session
// (https.cpp) and the fuzz target of the request path drive these same
// functions. Only Beast's HTTP layer is needed here, never Asio's sockets.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"

namespace panel::web::exchange {

namespace http = boost::beast::http;

// Largest request header block (request line and every field); larger ones
// are answered with 431. The parser keeps field offsets in 16 bits and throws
// for a single field of 64 KiB or more, so the whole block stays well below
// that: no request can make it throw. Browsers send a few KiB at most.
inline constexpr std::size_t kMaxHeaderBytes = 32 << 10;
// Longest request target; longer ones are answered with 414. A redirect
// re-escapes the target, which can triple it in the Location field.
inline constexpr std::size_t kMaxTargetBytes = 8 << 10;
// The body is taken in pieces of this size, whatever the client declares.
inline constexpr std::size_t kBodyChunk = 16 << 10;
// Request bodies held in memory at once, over all connections (bodies that
// routes spool to files are not counted). A body holds its share from its
// first byte (or its declared length) until its request is done; one that
// would pass the budget is refused with 503 and kBusyText, so many clients
// sending bodies at once cannot make the panel hold more than this. 32
// bodies of the largest size a route takes in memory fit.
inline constexpr std::size_t kBodyBudget = 32 << 20;
inline constexpr const char* kBusyText = "Das Panel ist gerade ausgelastet – bitte gleich noch einmal versuchen";
// Bytes of the budget held now; tests may set another budget (0: the default).
std::size_t BodyBudgetInUse();
void SetBodyBudgetForTest(std::size_t bytes);

using Parser = http::request_parser<http::buffer_body>;
using Message = http::response<http::span_body<const char>>;

// Server messages go to standard error with the "http: " prefix, no date.
void LogHTTP(std::string_view text);

// Readies a parser for the next request: the header limit is set, the body
// limit is left to BodySink (per route).
void Configure(Parser& p);

// The status that answers a failed read of a header or body: 414, 431 or
// 400; 0 when the connection just ended or timed out (nothing to answer).
// To tell a long request line from a long header: the parser (which has
// taken a complete request line off the buffer) and the bytes still
// buffered.
int RefusalStatus(const boost::system::error_code& ec, const Parser& p, std::string_view buffered);

// The reply of a refused request: status, a short text, Connection: close,
// and the security headers.
void Refuse(Response& res, int status);

// What becomes of a request once its header is complete.
struct Plan {
  std::shared_ptr<Request> req;
  std::shared_ptr<Response> res;  // security headers already set
  bool reply_now = false;         // res is the reply; no handler runs
  bool keep_alive = true;         // false: the connection closes after the reply
  bool head = false;              // HEAD: no body in the reply
  bool expect_continue = false;   // the client waits for "100 Continue"
  const Handler* handler = nullptr;
  Exec exec = Exec::Inline;
  const BodyRule* body = nullptr;
};

// Checks the header and picks the route: a missing Host, a bad or long
// target give a refusal; an unclean path a redirect to its clean form; an
// unknown path or method 404 or 405; a declared body above the route's limit
// 413; a route's admission check may answer instead (it runs here, before a
// byte of the body is read). Whenever the reply comes before a body that the
// client still sends, the connection closes after it.
Plan Prepare(const Router& router, const Parser& p, const std::string& remote);

// Takes a request body piece by piece, into Request::body or, for a route
// with a spool folder, into a new file there (Request::body_file), never more
// than the route's limit.
class BodySink {
 public:
  BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink();
  // Busy: the body budget cannot take the declared length (or the next
  // piece); Failed (after logging why): the spool file cannot be made.
  enum class Add { Ok, TooLarge, Failed, Busy };
  Add Open(const BodyRule& rule, Request& req, boost::optional<std::uint64_t> declared);
  // Writes the body into fd (taken over), which the route's sink opened.
  Add OpenFd(const BodyRule& rule, Request& req, int fd);
  Add Append(const char* data, std::size_t n);
  // Ends writing; the file stays for the handler.
  void Finish();

 private:
  bool hold(std::size_t total);  // the budget share for total bytes in memory
  Request* req_ = nullptr;
  std::size_t limit_ = 0, got_ = 0;
  int fd_ = -1;
};

// Removes the spool file of a request once its handler is done (unless the
// handler moved it away).
void RemoveSpool(Request& req);

using StreamMessage = http::response<http::buffer_body>;
// The header of a streamed reply (Response::body_stream) checked as Build
// checks it: Content-Length when stream_length is known, else chunked.
// False when a header fails the check (the caller sends Build's 500 then).
bool BuildStream(const Response& res, bool keep_alive, std::optional<StreamMessage>& out);

// Replaces res by a 500 {"error": "interner Fehler: " + what}.
void InternalError(Response& res, std::string_view what);

// Runs a handler; a fault inside it becomes a 500 "interner Fehler: …" for
// this request only, logged with who.
void RunHandler(const Handler& h, Request& req, Response& res, std::string_view who);

// The response as a wire message. Every header name and value is checked
// first; one that could split the response replaces the whole reply by a
// 500. Adds Date and Content-Length; HEAD and head_only send no body.
// Returns whether the connection stays open after it.
bool Build(std::shared_ptr<Response>& res, bool head, bool keep_alive, std::optional<Message>& out);

}  // namespace panel::web::exchange

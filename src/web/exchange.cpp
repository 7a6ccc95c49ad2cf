/*
 * Turns a parsed HTTP/1.1 request header into a Plan, collects the request body under a
 * process-wide memory budget, runs the handler and turns its Response into a Beast message. The
 * caller readies the parser with Configure. On a failed read it asks RefusalStatus for a status
 * and Refuse for the reply. Once the header is done, Prepare refuses, redirects or picks a route
 * and runs that route's admission check. A BodySink then fills Request::body, charging an atomic
 * counter, or writes a spool file; the charge comes back when the Request holding it is destroyed.
 * RunHandler turns a throwing handler into a 500, and Build or BuildStream produce the wire
 * header, with Build replacing a reply whose headers fail validation.
 */
#include "web/exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "core/fd.h"
#include "core/goutil.h"
#include "core/json.h"
#include "web/https.h"

namespace panel::web::exchange {

namespace beast = boost::beast;

namespace {

// Value of one hex digit in either case, or -1, which every caller tests before using the value.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a request path; nullopt for a malformed escape.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two hex digits after it: for "/a%2" i+2 equals the size, so the path is rejected
    // instead of read past its end; "%2F" decodes to '/' here.
    if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

// The canonical form of a path: cleaned, with a trailing slash kept.
std::string canonicalPath(const std::string& p) {
  // Without "//" or "/." there is nothing to clean, so the path comes back unchanged and Prepare
  // sends no redirect.
  if (p.find("//") == std::string::npos && p.find("/.") == std::string::npos) return p;
  std::string c = go::CleanPath(p);
  // A path that ended in '/' keeps one after cleaning, unless the result is already "/", which
  // would otherwise become "//".
  if (p.size() > 1 && p.back() == '/' && c != "/") c += '/';
  return c;
}

// A request the parser refused (as opposed to a connection that ended).
bool isMalformed(const boost::system::error_code& ec) {
  // Every Beast HTTP error shares this category; bad_target only serves to obtain it once.
  static const auto& http_category = boost::system::error_code(http::error::bad_target).category();
  // These three mean the input stopped rather than that it was wrong, so they give no 400.
  return ec && ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_buffer;
}

void plainText(Response& res, int status, std::string text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
}

// Statuses without a case give an empty text, and so an empty body in Refuse.
std::string_view statusText(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 413: return "413 Request Entity Too Large";
    case 414: return "414 URI Too Long";
    case 431: return "431 Request Header Fields Too Large";
    case 500: return "500 Internal Server Error";
    case 503: return "503 Service Unavailable";
    default: return "";
  }
}

// The Date header, formatted once per second and thread.
const std::string& httpDate() {
  // thread_local gives each thread its own cache, so no lock is needed; last starts at 0, so a
  // thread's first call always formats.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

}  // namespace

// Starting from an empty Response drops every header and body the handler had set; what goes
// through json::Marshal before it is placed in the error object.
void InternalError(Response& res, std::string_view what) {
  res = Response{};
  SetSecurityHeaders(res);
  res.status = 500;
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-store");
  res.body = "{\"error\":" + json::Marshal("interner Fehler: " + std::string(what)) + "}\n";
}

void LogHTTP(std::string_view text) {
  // The whole line is built first so one fwrite writes it.
  std::string line = "http: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Configure(Parser& p) {
  p.header_limit(kMaxHeaderBytes);
  // Each route's limit is applied by BodySink and against the declared
  // length in Prepare; the parser itself takes any length.
  p.body_limit(boost::none);
}

int RefusalStatus(const boost::system::error_code& ec, const Parser& p, std::string_view buffered) {
  if (ec == http::error::header_limit) {
    // A request line the parser took is fine: the fields are too long.
    if (!p.get().target().empty() || !p.get().method_string().empty()) return 431;
    // A request line with no end in sight is a long target.
    size_t eol = buffered.find('\n');
    // With no newline yet, the whole buffer is the request line. A line longer than
    // kMaxTargetBytes + 32 (8224 bytes) counts as a long target and gets 414; a shorter one gets
    // 431.
    return (eol == std::string_view::npos ? buffered.size() : eol) > kMaxTargetBytes + 32 ? 414 : 431;
  }
  if (ec == http::error::body_limit) return 413;
  // Errors outside Beast's HTTP category and the end-of-input ones give 0: nothing is answered.
  if (isMalformed(ec)) return 400;
  return 0;
}

void Refuse(Response& res, int status) {
  // Resetting first leaves only the security headers, the status text as body and Connection:
  // close.
  res = Response{};
  SetSecurityHeaders(res);
  plainText(res, status, std::string(statusText(status)));
  res.Set("Connection", "close");
}

Plan Prepare(const Router& router, const Parser& p, const std::string& remote) {
  const auto& msg = p.get();
  Plan plan;
  plan.req = std::make_shared<Request>();
  plan.res = std::make_shared<Response>();
  Request& req = *plan.req;
  Response& res = *plan.res;
  SetSecurityHeaders(res);
  // Taken from the message itself, so an HTTP/1.0 request without keep-alive closes after the
  // reply.
  plan.keep_alive = msg.keep_alive();
  // The parser has not reached the end of the message, so body bytes may still follow on the
  // connection.
  const bool body_pending = !p.is_done();
  // Every refusal drops keep-alive; reply below closes only when a body is still pending.
  auto refuse = [&](int status, std::string text = "") {
    Refuse(res, status);
    if (!text.empty()) res.body = std::move(text);
    plan.reply_now = true;
    plan.keep_alive = false;
    return plan;
  };

  // Version 11 and later need Host; HTTP/1.0 may omit it.
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    return refuse(400, "400 Bad Request: missing required Host header");
  }
  // Checked before the target is copied or decoded.
  if (msg.target().size() > kMaxTargetBytes) return refuse(414);
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.remote = remote;
  plan.head = req.method == "HEAD";
  std::string_view target = req.target;
  // Only the part before the first '?' is the path; the query keeps its raw escapes for
  // QueryValue.
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  auto path = pathUnescape(raw_path);
  if (raw_path.empty() || raw_path.front() != '/' || !path) return refuse(400);
  req.path = std::move(*path);
  // Every field is copied, duplicates included, for Request::Header and Request::Cookie.
  for (const auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));

  auto reply = [&] {
    plan.reply_now = true;
    if (body_pending) {
      // The body is never read, so the next request cannot be found.
      plan.keep_alive = false;
      res.Set("Connection", "close");
    }
    return plan;
  };
  // Decided on the decoded path, so "/a%2F%2Fb" decodes to "/a//b" and is redirected to "/a/b".
  if (std::string canon = canonicalPath(req.path); canon != req.path) {
    // Paths with "//", "." or ".." are sent to their clean form.
    res.status = 301;
    res.Set("Location", RedirectTarget(canon, req.query));
    return reply();
  }
  // Find also fills req.params from the chosen route's wildcards.
  Router::Match m = router.Find(req);
  if (m.method_not_allowed) {
    res.Set("Allow", m.allow);
    plainText(res, 405, "Method Not Allowed\n");
    return reply();
  }
  if (m.handler == nullptr) {
    plainText(res, 404, "404 page not found\n");
    return reply();
  }
  plan.handler = m.handler;
  plan.exec = m.exec;
  plan.body = m.body;
  // A declared Content-Length over the route's limit is refused before any body is read; a chunked
  // body declares none and is stopped by BodySink::Append instead.
  if (auto declared = p.content_length(); declared && *declared > plan.body->limit) return refuse(413);
  if (plan.body->admit) {
    // A false admission check leaves its own reply in res, for example a 401.
    if (!plan.body->admit(req, res)) return reply();
    // Marks the check as done, so a guarded handler does not run it a second time.
    req.admitted = true;
  }
  // Only a body that is still expected needs 100 Continue; iequals compares case-insensitively.
  plan.expect_continue = body_pending && beast::iequals(msg[http::field::expect], "100-continue");
  return plan;
}

namespace {

// Shared by all connections' BodySinks; budgetCap is changed only by SetBodyBudgetForTest.
std::atomic<std::size_t> budgetUsed{0};
std::atomic<std::size_t> budgetCap{kBodyBudget};

// A body's share of the budget, given back when the request that holds it
// is destroyed (after its handler and its reply).
struct budgetShare {
  std::size_t bytes = 0;
  budgetShare() = default;
  budgetShare(const budgetShare&) = delete;
  budgetShare& operator=(const budgetShare&) = delete;
  // Gives back exactly what hold charged; the share lives in Request::body_hold, so this runs when
  // the Request and any other owners are gone.
  ~budgetShare() { budgetUsed.fetch_sub(bytes); }
};

bool takeBudget(std::size_t n) {
  std::size_t cur = budgetUsed.load();
  do {
    // Two comparisons so cur + n never overflows: with a 64 KiB cap, cur 40 KiB and n 40 KiB, 40
    // KiB exceeds the 24 KiB left and the charge is refused.
    if (n > budgetCap.load() || cur > budgetCap.load() - n) return false;
  } while (!budgetUsed.compare_exchange_weak(cur, cur + n));
  return true;
}

}  // namespace

std::size_t BodyBudgetInUse() { return budgetUsed.load(); }
// 0 restores kBodyBudget.
void SetBodyBudgetForTest(std::size_t bytes) { budgetCap = bytes ? bytes : kBodyBudget; }

// Grows the Request's single share to total bytes, charging only the difference; a smaller or
// equal total costs nothing, so a share never shrinks while its Request lives.
bool BodySink::hold(std::size_t total) {
  auto* share = static_cast<budgetShare*>(req_->body_hold.get());
  if (share == nullptr) {
    auto made = std::make_shared<budgetShare>();
    share = made.get();
    req_->body_hold = std::move(made);
  }
  if (total <= share->bytes) return true;
  // On failure nothing was charged and the share keeps its old size.
  if (!takeBudget(total - share->bytes)) return false;
  share->bytes = total;
  return true;
}

BodySink::~BodySink() {
  // fd_ still being open means Finish was never called.
  if (fd_ >= 0) {
    ::close(fd_);
    // An unfinished body leaves no file behind.
    if (req_ != nullptr) RemoveSpool(*req_);
  }
}

BodySink::Add BodySink::Open(const BodyRule& rule, Request& req, boost::optional<std::uint64_t> declared) {
  req_ = &req;
  limit_ = rule.limit;
  got_ = 0;
  if (!rule.spool_dir) {
    if (declared) {
      // The charge and the reservation stop at the route's limit, even for a larger declared
      // length.
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(*declared, limit_));
      if (!hold(want)) return Add::Busy;
      req.body.reserve(want);
    }
    // Without a declared length nothing is charged yet; Append charges as pieces arrive.
    return Add::Ok;
  }
  // A new file of its own (mode 0600, never an existing name or a link).
  std::string path = go::JoinPath({rule.spool_dir(), "upload-XXXXXX"});
  // mkostemp replaces the XXXXXX in place, which is why path.data() is passed and the changed
  // string is kept as body_file.
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) {
    LogHTTP(fmt::format("upload: {}: {}", path, std::strerror(errno)));
    return Add::Failed;
  }
  req.body_file = std::move(path);
  return Add::Ok;
}

BodySink::Add BodySink::OpenFd(const BodyRule& rule, Request& req, int fd) {
  req_ = &req;
  limit_ = rule.limit;
  got_ = 0;
  fd_ = fd;
  // Append charges the budget only while fd_ is negative, so a body written to fd costs nothing.
  return Add::Ok;
}

BodySink::Add BodySink::Append(const char* data, std::size_t n) {
  // got_ never exceeds limit_, so limit_ - got_ cannot wrap, and comparing n against it cannot
  // overflow.
  if (n > limit_ - got_) return Add::TooLarge;
  if (fd_ < 0) {
    // A body without a declared length takes its share a piece at a time.
    if (!hold(std::min(limit_, got_ + std::max(n, kBodyChunk)))) return Add::Busy;
    got_ += n;
    req_->body.append(data, n);
    return Add::Ok;
  }
  got_ += n;
  if (int err = WriteAll(fd_, std::string_view(data, n)); err != 0) {
    LogHTTP(fmt::format("upload: {}: {}", req_->body_file, std::strerror(err)));
    return Add::Failed;
  }
  return Add::Ok;
}

void BodySink::Finish() {
  // fd_ = -1 keeps the destructor from closing again or removing the file the handler still needs.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RemoveSpool(Request& req) {
  if (!req.body_file.empty()) ::unlink(req.body_file.c_str());
  // Clearing the name makes a second call, such as the BodySink destructor's, do nothing.
  req.body_file.clear();
}

void RunHandler(const Handler& h, Request& req, Response& res, std::string_view who) {
  // Only the message leaves the catch, so InternalError runs after the exception is gone and
  // replaces whatever the handler wrote.
  std::string what;
  try {
    h(req, res);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unbekannter Fehler";
  }
  LogHTTP(fmt::format("panic serving {}: {}", who, what));
  InternalError(res, what);
}

bool BuildStream(const Response& r, bool keep_alive, std::optional<StreamMessage>& out) {
  for (const auto& [name, value] : r.headers) {
    // All headers are checked before out is touched, so out stays unchanged when false is
    // returned.
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) return false;
  }
  out.emplace();
  StreamMessage& m = *out;
  m.result(static_cast<unsigned>(r.status));
  m.version(11);
  for (const auto& [name, value] : r.headers) {
    // Connection and Content-Length come from keep_alive and stream_length below and are never
    // copied from the handler.
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length")) continue;
    m.insert(name, value);
  }
  if (m.find(http::field::date) == m.end()) m.set(http::field::date, httpDate());
  if (r.stream_length >= 0) {
    m.content_length(static_cast<std::uint64_t>(r.stream_length));
  } else {
    m.chunked(true);
  }
  m.keep_alive(keep_alive && go::TrimSpace(r.Get("Connection")) != "close");
  // An empty buffer with more set lets Beast's serializer write only the header; the body goes out
  // in later writes.
  m.body().data = nullptr;
  m.body().size = 0;
  m.body().more = true;
  return true;
}

bool Build(std::shared_ptr<Response>& res, bool head, bool keep_alive, std::optional<Message>& out) {
  for (const auto& [name, value] : res->headers) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      // Nothing of a reply that would carry such a header goes out.
      LogHTTP(fmt::format("invalid response header {}", json::Marshal(name.substr(0, 64))));
      // The caller's pointer now holds the 500, so what it looks at afterwards matches what is
      // sent.
      auto fixed = std::make_shared<Response>();
      InternalError(*fixed, "ungültiger Antwort-Header");
      res = std::move(fixed);
      break;
    }
  }
  Response& r = *res;
  if (go::TrimSpace(r.Get("Connection")) == "close") keep_alive = false;
  // A set static_body wins over body; span_body only points at the bytes, so the Response must
  // outlive the write.
  std::string_view body = r.static_body.data() != nullptr ? r.static_body : std::string_view(r.body);
  out.emplace();
  Message& m = *out;
  m.result(static_cast<unsigned>(r.status));
  m.version(11);
  for (const auto& [name, value] : r.headers) {
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length")) continue;
    m.insert(name, value);
  }
  if (m.find(http::field::date) == m.end()) m.set(http::field::date, httpDate());
  // 1xx, 204 and 304 replies carry neither a body nor a Content-Length.
  const bool bodyless = r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  if (bodyless) {
    body = {};
  } else {
    if (!body.empty() && m.find(http::field::content_type) == m.end()) {
      m.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    m.content_length(body.size());  // HEAD: the length the body would have
  }
  // Cleared after content_length is set, so a HEAD reply still declares the full length.
  if (head || r.head_only) body = {};
  m.body() = Message::body_type::value_type(body.data(), body.size());
  m.keep_alive(keep_alive);
  return keep_alive;
}

}  // namespace panel::web::exchange

namespace panel::web {

// Set replaces, so applying this to a response twice keeps one copy of each header.
void SetSecurityHeaders(Response& res) {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Referrer-Policy", "same-origin");
  res.Set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  res.Set("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace panel::web

#include "web/https.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "core/goutil.h"
#include "core/json.h"

namespace panel::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Largest request header block; larger ones are answered with 431.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// Size of the first read of a kept-alive connection that waits for the next request.
constexpr std::size_t kIdleReadBytes = 4096;
// How long a closing connection reads and drops what the client still sends.
constexpr std::chrono::milliseconds kLingerTime{500};

using Stream = beast::ssl_stream<beast::tcp_stream>;
using Body = http::span_body<const char>;
using Message = http::response<Body>;

// Server messages go to standard error with the "http: " prefix and no date,
// one write per line.
void LogHTTP(const std::string& text) {
  std::string line = "http: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The system's error text with a lower-case first letter ("address already in use").
std::string ErrText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a request path; nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

// The canonical form of a path: cleaned, with a trailing slash kept.
std::string CanonicalPath(const std::string& p) {
  if (p.find("//") == std::string::npos && p.find("/.") == std::string::npos) return p;
  std::string c = go::CleanPath(p);
  if (p.size() > 1 && p.back() == '/' && c != "/") c += '/';
  return c;
}

// A request the parser refused (as opposed to a connection that ended).
bool IsMalformed(const beast::error_code& ec) {
  static const auto& http_category = beast::error_code(http::error::bad_target).category();
  return ec && ec.category() == http_category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

void PlainText(Response& res, int status, std::string text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = std::move(text);
}

// The Date header, formatted once per second and thread.
const std::string& HttpDate() {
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

// Lets the process hold as many connections as its hard limit allows.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

class Listener;

// One TLS connection: handshake, then requests one after another (keep-alive).
// All of its work runs on the one thread of its I/O context; a pool handler
// posts its response back to that context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, ssl::context& ctx, Listener& srv);
  void Start();

 private:
  void OnHandshake(beast::error_code ec);
  void WaitRequest();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Dispatch();
  void Reject(int status, std::string text);
  void Write(std::shared_ptr<Response> res, bool head);
  void WriteSome();
  void Close();
  void CloseAfterReply();
  void Drain();
  void RunHandler(const Handler& h, Request& req, Response& res) const;
  void InternalError(Response& res, const std::string& what) const;
  std::string RemoteHostPort() const;

  Stream stream_;
  Listener& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  unsigned short remote_port_ = 0;
  bool first_ = true;
  bool keep_alive_ = true;
  // The response being written and the bytes it refers to.
  std::shared_ptr<Response> res_;
  std::optional<Message> msg_;
  std::optional<http::response_serializer<Body>> sr_;
  char scratch_[512];
};

class Listener {
 public:
  Listener(const HttpsOptions& opt, const Router& router)
      : opt_(opt),
        router_(router),
        ctx_(ssl::context::tls_server),
        pool_(std::max<std::size_t>(1, opt.pool_threads)),
        acceptor_(ioc_[0]),
        retry_(ioc_[0]) {}

  Status Run();

  const HttpsOptions& opt() const { return opt_; }
  const Router& router() const { return router_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  Status SetupTLS();
  Status Bind();
  void Accept();

  const HttpsOptions& opt_;
  const Router& router_;
  // Two I/O contexts with one thread each: TLS work spreads over both cores,
  // a slow inline handler stalls only half of the connections, and a context
  // with a single thread needs no strands.
  static constexpr int kIOThreads = 2;
  asio::io_context ioc_[kIOThreads] = {asio::io_context(1), asio::io_context(1)};
  unsigned next_ = 0;
  ssl::context ctx_;
  asio::thread_pool pool_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::optional<Error> fatal_;
};

Session::Session(tcp::socket&& socket, ssl::context& ctx, Listener& srv)
    : stream_(std::move(socket), ctx), srv_(srv) {
  beast::error_code ec;
  auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
  if (!ec) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    remote_ = addr.to_string();
    remote_port_ = ep.port();
  }
}

void Session::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    beast::get_lowest_layer(self->stream_).expires_after(self->srv_.opt().header_timeout);
    self->stream_.async_handshake(ssl::stream_base::server,
                                  [self](beast::error_code ec) { self->OnHandshake(ec); });
  });
}

void Session::OnHandshake(beast::error_code ec) {
  if (ec) {
    std::string why = ec == beast::error::timeout ? std::string("i/o timeout") : ErrText(ec);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) why = "EOF";
    LogHTTP(fmt::format("TLS handshake error from {}: {}", RemoteHostPort(), why));
    return Close();
  }
  WaitRequest();
}

// A kept-alive connection may idle for idle_timeout before the next request
// starts; from its first byte on, the header must arrive within header_timeout.
void Session::WaitRequest() {
  if (first_ || buffer_.size() > 0) return ReadHeader();
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->Close();
                            self->buffer_.commit(n);
                            self->ReadHeader();
                          });
}

void Session::ReadHeader() {
  first_ = false;
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(kMaxBodyBytes);
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().header_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->OnHeader(ec);
                          });
}

void Session::OnHeader(beast::error_code ec) {
  if (ec == http::error::header_limit) return Reject(431, "431 Request Header Fields Too Large");
  if (ec == http::error::body_limit) return Reject(413, "413 Request Entity Too Large");
  if (IsMalformed(ec)) {
    return Reject(400, "400 Bad Request");
  }
  if (ec) return Close();  // closed, timed out or cut off: nothing to answer
  auto& req = parser_->get();
  if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
    // The client waits for this before it sends the body.
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                   req.version());
    beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

// The body is read piece by piece; each piece must arrive within idle_timeout,
// so a slow upload is fine and a stalled one is dropped.
void Session::ReadBody() {
  if (parser_->is_done()) return Dispatch();
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->OnBody(ec);
                        });
}

void Session::OnBody(beast::error_code ec) {
  if (ec == http::error::body_limit) return Reject(413, "413 Request Entity Too Large");
  if (IsMalformed(ec)) {
    return Reject(400, "400 Bad Request");
  }
  if (ec) return Close();
  ReadBody();
}

void Session::Reject(int status, std::string text) {
  keep_alive_ = false;
  auto res = std::make_shared<Response>();
  SetSecurityHeaders(*res);
  PlainText(*res, status, std::move(text));
  res->Set("Connection", "close");
  Write(std::move(res), false);
}

void Session::Dispatch() {
  http::request<http::string_body> msg = parser_->release();
  parser_.reset();
  keep_alive_ = msg.keep_alive();
  if (msg.version() >= 11 && msg.find(http::field::host) == msg.end()) {
    return Reject(400, "400 Bad Request: missing required Host header");
  }

  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  req->remote = remote_;
  const bool head = req->method == "HEAD";
  std::string_view target = req->target;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
  auto path = PathUnescape(raw_path);
  if (raw_path.empty() || raw_path.front() != '/' || !path) {
    return Reject(400, "400 Bad Request");
  }
  req->path = std::move(*path);
  for (const auto& f : msg) {
    req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
  }
  req->body = std::move(msg.body());

  auto res = std::make_shared<Response>();
  SetSecurityHeaders(*res);

  if (std::string canon = CanonicalPath(req->path); canon != req->path) {
    // Paths with "//", "." or ".." are sent to their clean form.
    res->status = 301;
    res->Set("Location", req->query.empty() ? canon : canon + "?" + req->query);
    return Write(std::move(res), head);
  }

  Router::Match m = srv_.router().Find(*req);
  if (m.method_not_allowed) {
    res->Set("Allow", m.allow);
    PlainText(*res, 405, "Method Not Allowed\n");
    return Write(std::move(res), head);
  }
  if (m.handler == nullptr) {
    PlainText(*res, 404, "404 page not found\n");
    return Write(std::move(res), head);
  }

  const Handler* h = m.handler;
  if (m.exec == Exec::Inline) {
    RunHandler(*h, *req, *res);
    return Write(std::move(res), head);
  }
  beast::get_lowest_layer(stream_).expires_never();
  asio::post(srv_.pool(), [self = shared_from_this(), h, req, res, head] {
    self->RunHandler(*h, *req, *res);
    asio::post(self->stream_.get_executor(), [self, res, head] { self->Write(res, head); });
  });
}


// A fault inside a handler becomes a 500 for this request only.
void Session::RunHandler(const Handler& h, Request& req, Response& res) const {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    InternalError(res, e.what());
  } catch (...) {
    InternalError(res, "unbekannter Fehler");
  }
}

void Session::InternalError(Response& res, const std::string& what) const {
  LogHTTP(fmt::format("panic serving {}: {}", RemoteHostPort(), what));
  res = Response{};
  SetSecurityHeaders(res);
  res.status = 500;
  res.Set("Content-Type", "application/json");
  res.Set("Cache-Control", "no-store");
  res.body = "{\"error\":" + json::Marshal("interner Fehler: " + what) + "}\n";
}

std::string Session::RemoteHostPort() const {
  if (remote_.find(':') != std::string::npos) return fmt::format("[{}]:{}", remote_, remote_port_);
  return fmt::format("{}:{}", remote_, remote_port_);
}

void Session::Write(std::shared_ptr<Response> res, bool head) {
  res_ = std::move(res);
  Response& r = *res_;
  if (go::TrimSpace(r.Get("Connection")) == "close") keep_alive_ = false;
  std::string_view body = r.static_body.data() != nullptr ? r.static_body : std::string_view(r.body);
  msg_.emplace();
  Message& m = *msg_;
  m.result(static_cast<unsigned>(r.status));
  m.version(11);
  for (const auto& [name, value] : r.headers) {
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length")) continue;
    m.insert(name, value);
  }
  if (m.find(http::field::date) == m.end()) m.set(http::field::date, HttpDate());
  const bool bodyless = r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  if (bodyless) {
    body = {};
  } else {
    if (!body.empty() && m.find(http::field::content_type) == m.end()) {
      m.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    m.content_length(body.size());  // HEAD: the length the body would have
  }
  if (head || r.head_only) body = {};
  m.body() = Body::value_type(body.data(), body.size());
  m.keep_alive(keep_alive_);
  sr_.emplace(m);
  WriteSome();
}

// The response goes out piece by piece; each piece must be taken by the client
// within idle_timeout, so a large download is fine and a stalled one dropped.
void Session::WriteSome() {
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  http::async_write_some(stream_, *sr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    if (!self->sr_->is_done()) return self->WriteSome();
    self->sr_.reset();
    self->msg_.reset();
    self->res_.reset();
    if (!self->keep_alive_) return self->CloseAfterReply();
    self->WaitRequest();
  });
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client reads it. So the sending side is shut
// first and what the client still sends is read and dropped for a moment.
void Session::CloseAfterReply() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_).socket();
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  beast::get_lowest_layer(stream_).expires_after(kLingerTime);  // for the whole drain
  Drain();
}

void Session::Drain() {
  beast::get_lowest_layer(stream_).async_read_some(
      asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->Close();
        self->Drain();
      });
}

void Session::Close() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

Status Listener::SetupTLS() {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Forward-secret AEAD suites only for TLS 1.2 (TLS 1.3 suites are all such).
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  beast::error_code ec;
  ctx_.use_certificate_chain_file(opt_.cert_file, ec);
  if (!ec) ctx_.use_private_key_file(opt_.key_file, ssl::context::pem, ec);
  if (ec) return Failf("tls: {}: {}", opt_.cert_file, ErrText(ec));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Failf("tls: {} passt nicht zu {}", opt_.key_file, opt_.cert_file);
  }
  return Ok();
}

Status Listener::Bind() {
  auto hp = go::SplitHostPort(opt_.listen);
  if (!hp) return Failf("listen tcp {}: {}", opt_.listen, hp.error().text);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(hp->port, &used);
    if (used != hp->port.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Failf("listen tcp {}: unbekannter Port", opt_.listen);
  }
  std::vector<tcp::endpoint> eps;
  beast::error_code ec;
  if (hp->host.empty()) {
    eps.emplace_back(asio::ip::address_v6::any(), port);
    eps.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(ioc_[0]);
    auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
    if (ec) return Failf("listen tcp {}: {}", opt_.listen, ErrText(ec));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  for (const tcp::endpoint& ep : eps) {
    acceptor_.close(ec);
    ec.clear();
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6() && hp->host.empty()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);  // one socket for both families
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return Ok();
    // Without IPv6 the wildcard falls back to IPv4; any other failure ends here.
    if (!(hp->host.empty() && ep.address().is_v6() && ec == asio::error::address_family_not_supported)) {
      break;
    }
  }
  return Failf("listen tcp {}: bind: {}", opt_.listen, ErrText(ec));
}

void Listener::Accept() {
  asio::io_context& target = ioc_[next_++ % kIOThreads];
  acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      // Replies go out at once instead of waiting for the client's ACK.
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(sock), ctx_, *this)->Start();
      return Accept();
    }
    // Running out of descriptors or memory is temporary: wait and try again.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec.value() == ENFILE || ec == asio::error::interrupted) {
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      LogHTTP(fmt::format("Accept error: accept tcp {}: {}; retrying in {}ms", opt_.listen,
                          ErrText(ec), backoff_.count()));
      retry_.expires_after(backoff_);
      retry_.async_wait([this](beast::error_code) { Accept(); });
      return;
    }
    fatal_ = Error(fmt::format("accept tcp {}: {}", opt_.listen, ErrText(ec)));
    for (auto& c : ioc_) c.stop();
  });
}

Status Listener::Run() {
  RaiseFileLimit();
  if (auto s = SetupTLS(); !s) return s;
  if (auto s = Bind(); !s) return s;
  if (opt_.on_listen) opt_.on_listen(acceptor_.local_endpoint().port());
  Accept();
  // Two I/O threads: TLS work of many connections spreads over both cores,
  // and one slow inline handler does not stall every other connection.
  auto guard = asio::make_work_guard(ioc_[1]);  // runs until stopped, even when idle
  std::thread second([this] { ioc_[1].run(); });
  ioc_[0].run();
  guard.reset();
  second.join();
  pool_.stop();
  pool_.join();
  return std::unexpected(fatal_.value_or(Error("http: Server beendet")));
}

}  // namespace

void SetSecurityHeaders(Response& res) {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Referrer-Policy", "same-origin");
  res.Set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  res.Set("Strict-Transport-Security", "max-age=31536000");
}

Status ListenAndServe(const HttpsOptions& opt, const Router& router) {
  Listener l(opt, router);
  return l.Run();
}

}  // namespace panel::web

#include "web/https.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

#include "core/fsutil.h"
#include "core/goutil.h"
#include "core/json.h"
#include "web/exchange.h"

namespace panel::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace ex = exchange;
using tcp = asio::ip::tcp;
using ex::LogHTTP;

namespace {

// Size of the first read of a kept-alive connection that waits for the next request.
constexpr std::size_t kIdleReadBytes = 4096;
// How long and how much a closing connection reads and drops of what the
// client still sends.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 << 20;
// Connections of a client past its cap are answered with 503 (after the TLS
// handshake, so the browser shows why); this many more are closed at once.
constexpr int kRefusedPerClient = 8;
// Refused connections are logged at most this often.
constexpr std::chrono::seconds kRefusalLogInterval{10};

using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// The system's error text with a lower-case first letter ("address already in use").
std::string errText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// Lets the process hold as many connections as its hard limit allows.
void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Open connections per client (keyed like the login limiter: the address, an
// IPv6 client by its /64, all of loopback as one) and in total. Loopback is
// one client like any other: a process on this machine (a game server's
// plugin included) may use any of the 16 million 127/8 addresses, and must
// not hold more connections by rotating them.
class connCounter {
 public:
  enum class Verdict { Serve, Refuse, Drop };
  struct Ticket {
    std::string key;
    bool counted = false;  // holds one of the client's serving places
  };

  connCounter(int total, int per_client) : total_cap_(total), client_cap_(per_client) {}

  Verdict Acquire(const std::string& key, Ticket* t) {
    std::lock_guard lk(mu_);
    if (total_ >= total_cap_) return Verdict::Drop;
    int& n = per_[key];
    if (n >= client_cap_ + kRefusedPerClient) return Verdict::Drop;
    ++total_;
    ++n;
    t->key = key;
    t->counted = true;
    return n > client_cap_ ? Verdict::Refuse : Verdict::Serve;
  }

  void Release(Ticket& t) noexcept {
    if (!t.counted) return;
    std::lock_guard lk(mu_);
    --total_;
    auto it = per_.find(t.key);
    if (it != per_.end() && --it->second <= 0) per_.erase(it);
    t.counted = false;
  }

 private:
  const int total_cap_, client_cap_;
  std::mutex mu_;  // guards total_ and per_; held only for these counts
  int total_ = 0;
  std::unordered_map<std::string, int> per_;
};

class listener;
class tlsSession;

// The sink of a streamed reply: counts what waits and hands bytes to the
// session's thread; holds the session only weakly, so a stream whose client
// went is simply closed.
class streamSink : public StreamSink {
 public:
  explicit streamSink(std::weak_ptr<tlsSession> s) : s_(std::move(s)) {}
  bool Send(std::string bytes) override;
  void Close() override;
  bool Closed() const override { return closed_.load(); }
  void MarkClosed() { closed_ = true; }
  void Taken(std::size_t n) { queued_.fetch_sub(n); }

 private:
  std::weak_ptr<tlsSession> s_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> queued_{0};
};

// One TLS connection: handshake, then requests one after another (keep-alive).
// All of its work runs on the one thread of its I/O context; a pool handler
// posts its response back to that context.
class tlsSession : public std::enable_shared_from_this<tlsSession> {
 public:
  tlsSession(tcp::socket&& socket, ssl::context& ctx, listener& srv, std::string remote, unsigned short port,
             connCounter::Ticket ticket, bool refuse);
  ~tlsSession();
  void Start();

 private:
  void OnHandshake(beast::error_code ec);
  void WaitRequest();
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void OpenSink();
  void AfterAdmission();
  void StartBody();
  void ReadBody();
  void OnBody(beast::error_code ec, std::size_t taken);
  void Dispatch();
  // Refuses the request and closes after the reply; a 503 carries text (the
  // connection cap's when empty) as its JSON error.
  void Reject(int status, std::string_view text = {});
  void Write(std::shared_ptr<Response> res, bool head);
  void WriteSome();
  // A reply whose body comes from Response::body_stream: the header, then
  // each frame's bytes as the pipe delivers them.
  void WriteStream(std::shared_ptr<Response> res);
  void ReadStream();
  void OnStream(beast::error_code ec, std::size_t n);
  void SendStream(bool last);
  void EndStream();
  // A streamed reply: the header, then what the sink hands over, while a
  // read watches for the client going away.
  void StartEvents(std::shared_ptr<Response> res);
  void WriteEvents();
  void WatchPeer();
  void EndEvents() noexcept;
  void FinishEvents();
  friend class streamSink;
  void Close() noexcept;
  void CloseAfterReply();
  void Drain();
  std::string_view Buffered() const;
  std::string RemoteHostPort() const;
  // Runs one step of the connection. Whatever it throws (the parser, the
  // header writer, an allocation) ends this connection only: it is logged and
  // the socket closed, and the I/O thread goes on with the others.
  template <class F>
  void Step(F&& f) noexcept;

  tlsStream stream_;
  listener& srv_;
  beast::flat_buffer buffer_;
  std::optional<ex::Parser> parser_;
  ex::Plan plan_;
  std::optional<ex::BodySink> sink_;
  int sink_fd_ = -1;               // the route's sink, until the body starts
  std::unique_ptr<char[]> chunk_;  // only while a body is read
  std::string remote_;
  unsigned short remote_port_ = 0;
  connCounter::Ticket ticket_;
  bool refuse_ = false;  // the client has too many connections: answer 503
  bool first_ = true;
  bool keep_alive_ = true;
  // The response being written and the bytes it refers to.
  std::shared_ptr<Response> res_;
  std::optional<ex::Message> msg_;
  std::optional<http::response_serializer<ex::Message::body_type>> sr_;
  char scratch_[4096];
  std::chrono::steady_clock::time_point linger_until_{};
  std::size_t linger_left_ = 0;
  // A streamed reply: its message, serializer, pipe, the bytes read from the
  // pipe (raw), the body bytes taken from their frames (out), the frame
  // being read and how much of the body went out.
  std::optional<ex::StreamMessage> smsg_;
  std::optional<http::response_serializer<http::buffer_body>> ssr_;
  std::optional<asio::posix::stream_descriptor> spipe_;
  std::unique_ptr<char[]> sraw_;
  std::string sout_;
  unsigned char shdr_[4] = {};
  int shdr_got_ = 0;
  std::uint32_t sleft_ = 0;
  bool sdone_ = false;
  long long ssent_ = 0;
  // streaming
  std::shared_ptr<streamSink> out_sink_;
  std::deque<std::string> outq_;
  bool writing_ = false;
  bool ending_ = false;
  std::optional<asio::steady_timer> end_timer_;
};

bool streamSink::Send(std::string bytes) {
  if (closed_) return false;
  std::size_t n = bytes.size();
  auto s = s_.lock();
  if (!s) {
    closed_ = true;
    return false;
  }
  if (queued_.fetch_add(n) + n > kStreamQueueBytes) {
    closed_ = true;
    asio::post(s->stream_.get_executor(), [s] { s->EndEvents(); });
    return false;
  }
  asio::post(s->stream_.get_executor(), [s, b = std::move(bytes)]() mutable {
    s->Step([&] {
      if (s->ending_ || !s->out_sink_) return;
      s->outq_.push_back(std::move(b));
      s->WriteEvents();
    });
  });
  return true;
}

void streamSink::Close() {
  if (closed_.exchange(true)) return;
  if (auto s = s_.lock()) asio::post(s->stream_.get_executor(), [s] { s->Step([&] { s->FinishEvents(); }); });
}

class listener {
 public:
  listener(const HttpsOptions& opt, const Router& router)
      : opt_(opt),
        router_(router),
        ctx_(ssl::context::tls_server),
        pool_(std::max<std::size_t>(1, opt.pool_threads)),
        acceptor_(ioc_[0]),
        retry_(ioc_[0]),
        conns_(static_cast<int>(opt.max_connections), static_cast<int>(opt.max_client_connections)) {}

  Status Run();

  const HttpsOptions& opt() const { return opt_; }
  const Router& router() const { return router_; }
  asio::thread_pool& pool() { return pool_; }
  connCounter& conns() { return conns_; }

 private:
  Status SetupTLS();
  Status Bind();
  void Accept();
  void Admit(tcp::socket sock);
  void LogRefusal(const std::string& who, const char* why);
  static void RunIO(asio::io_context& ioc);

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
  connCounter conns_;
  std::chrono::steady_clock::time_point last_refusal_log_{};
  long refused_since_log_ = 0;
};

tlsSession::tlsSession(tcp::socket&& socket, ssl::context& ctx, listener& srv, std::string remote, unsigned short port,
                       connCounter::Ticket ticket, bool refuse)
    : stream_(std::move(socket), ctx),
      srv_(srv),
      remote_(std::move(remote)),
      remote_port_(port),
      ticket_(std::move(ticket)),
      refuse_(refuse) {}

tlsSession::~tlsSession() {
  if (sink_fd_ >= 0) ::close(sink_fd_);
  srv_.conns().Release(ticket_);
}

template <class F>
void tlsSession::Step(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    try {
      LogHTTP(fmt::format("panic serving {}: {}", RemoteHostPort(), e.what()));
    } catch (...) {
    }
    Close();
  } catch (...) {
    Close();
  }
}

void tlsSession::Start() {
  asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->Step([&] {
      beast::get_lowest_layer(self->stream_).expires_after(self->srv_.opt().header_timeout);
      self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        self->Step([&] { self->OnHandshake(ec); });
      });
    });
  });
}

void tlsSession::OnHandshake(beast::error_code ec) {
  if (ec) {
    std::string why = ec == beast::error::timeout ? std::string("i/o timeout") : errText(ec);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) why = "EOF";
    LogHTTP(fmt::format("TLS handshake error from {}: {}", RemoteHostPort(), why));
    return Close();
  }
  WaitRequest();
}

// A kept-alive connection may idle for idle_timeout before the next request
// starts; from its first byte on, the header must arrive within header_timeout.
void tlsSession::WaitRequest() {
  if (first_ || buffer_.size() > 0) return ReadHeader();
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->Step([&] {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
                          });
}

void tlsSession::ReadHeader() {
  first_ = false;
  parser_.emplace();
  ex::Configure(*parser_);
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().header_timeout);
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->Step([&] { self->OnHeader(ec); });
                          });
}

std::string_view tlsSession::Buffered() const {
  return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

void tlsSession::OnHeader(beast::error_code ec) {
  if (ec) {
    if (int status = ex::RefusalStatus(ec, *parser_, Buffered())) return Reject(status);
    return Close();  // closed, timed out or cut off: nothing to answer
  }
  if (refuse_) return Reject(503);
  plan_ = ex::Prepare(srv_.router(), *parser_, remote_);
  keep_alive_ = plan_.keep_alive;
  if (plan_.reply_now) return Write(plan_.res, plan_.head);
  if (plan_.body != nullptr && plan_.body->sink) return OpenSink();
  AfterAdmission();
}

// The route's sink may wait (for the agent), so it runs on the pool; the
// connection waits meanwhile without reading anything.
void tlsSession::OpenSink() {
  beast::get_lowest_layer(stream_).expires_never();
  auto req = plan_.req;
  auto res = plan_.res;
  const BodyRule* rule = plan_.body;
  asio::post(srv_.pool(), [self = shared_from_this(), req, res, rule] {
    int fd = -1;
    try {
      fd = rule->sink(*req, *res);
    } catch (const std::exception& e) {
      fd = -1;
      ex::InternalError(*res, e.what());
    } catch (...) {
      fd = -1;
      ex::InternalError(*res, "unbekannter Fehler");
    }
    try {
      asio::post(self->stream_.get_executor(), [self, fd] {
        self->sink_fd_ = fd;  // owned by the session from here
        self->Step([&] {
          if (self->sink_fd_ < 0) {
            self->keep_alive_ = false;  // the body is never read
            return self->Write(self->plan_.res, false);
          }
          self->AfterAdmission();
        });
      });
    } catch (...) {
      if (fd >= 0) ::close(fd);
      try {
        asio::post(self->stream_.get_executor(), [self] { self->Close(); });
      } catch (...) {
      }
    }
  });
}

void tlsSession::AfterAdmission() {
  if (plan_.expect_continue) {
    // The client waits for this before it sends the body; it comes only
    // once the route, the declared length and the admission check passed.
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                   parser_->get().version());
    beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
    http::async_write(stream_, *cont,
                      [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                        self->Step([&] {
                          if (ec) return self->Close();
                          self->StartBody();
                        });
                      });
    return;
  }
  StartBody();
}

void tlsSession::StartBody() {
  sink_.emplace();
  auto opened = sink_fd_ >= 0 ? sink_->OpenFd(*plan_.body, *plan_.req, std::exchange(sink_fd_, -1))
                              : sink_->Open(*plan_.body, *plan_.req, parser_->content_length());
  switch (opened) {
    case ex::BodySink::Add::Ok: return ReadBody();
    case ex::BodySink::Add::Busy: return Reject(503, ex::kBusyText);
    default: break;
  }
  keep_alive_ = false;
  auto res = std::make_shared<Response>();
  ex::InternalError(*res, "Upload konnte nicht gespeichert werden");
  Write(std::move(res), false);
}

// The body is read piece by piece into a small buffer and handed to the sink;
// each piece must arrive within idle_timeout, so a slow upload is fine and a
// stalled one is dropped.
void tlsSession::ReadBody() {
  if (parser_->is_done()) {
    chunk_.reset();
    sink_->Finish();
    return Dispatch();
  }
  if (!chunk_) chunk_ = std::make_unique<char[]>(ex::kBodyChunk);
  auto& body = parser_->get().body();
  body.data = chunk_.get();
  body.size = ex::kBodyChunk;
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->Step([&] {
                            std::size_t taken = ex::kBodyChunk - self->parser_->get().body().size;
                            self->OnBody(ec, taken);
                          });
                        });
}

void tlsSession::OnBody(beast::error_code ec, std::size_t taken) {
  if (taken > 0) {
    switch (sink_->Append(chunk_.get(), taken)) {
      case ex::BodySink::Add::Ok: break;
      case ex::BodySink::Add::TooLarge: return Reject(413);
      case ex::BodySink::Add::Busy: return Reject(503, ex::kBusyText);
      case ex::BodySink::Add::Failed: {
        keep_alive_ = false;
        auto res = std::make_shared<Response>();
        ex::InternalError(*res, "Upload konnte nicht gespeichert werden");
        return Write(std::move(res), false);
      }
    }
  }
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    if (int status = ex::RefusalStatus(ec, *parser_, {})) return Reject(status);
    return Close();
  }
  ReadBody();
}

void tlsSession::Reject(int status, std::string_view text) {
  keep_alive_ = false;
  sink_.reset();  // an unfinished spool file goes with it
  chunk_.reset();
  auto res = std::make_shared<Response>();
  ex::Refuse(*res, status);
  if (status == 503) {
    res->Set("Content-Type", "application/json");
    res->Set("Cache-Control", "no-store");
    res->Set("Retry-After", "10");
    if (text.empty()) text = "zu viele Verbindungen von dieser Adresse – bitte später erneut versuchen";
    res->body = "{\"error\":" + json::Marshal(std::string(text)) + "}\n";
  }
  Write(std::move(res), false);
}

void tlsSession::Dispatch() {
  parser_.reset();
  sink_.reset();
  auto req = std::move(plan_.req);
  auto res = std::move(plan_.res);
  const Handler* h = plan_.handler;
  const bool head = plan_.head;
  const std::string who = RemoteHostPort();
  if (plan_.exec == Exec::Inline) {
    ex::RunHandler(*h, *req, *res, who);
    ex::RemoveSpool(*req);
    return Write(std::move(res), head);
  }
  beast::get_lowest_layer(stream_).expires_never();
  asio::post(srv_.pool(), [self = shared_from_this(), h, req, res, head, who] {
    // A pool thread must never see an exception: it would end the process.
    try {
      ex::RunHandler(*h, *req, *res, who);
      ex::RemoveSpool(*req);
      asio::post(self->stream_.get_executor(), [self, res, head] {
        self->Step([&] { self->Write(res, head); });
      });
    } catch (...) {
      // Without a reply the connection is dropped; if even that cannot be
      // posted, the socket closes when the last reference to it goes.
      try {
        asio::post(self->stream_.get_executor(), [self] { self->Close(); });
      } catch (...) {
      }
    }
  });
}

std::string tlsSession::RemoteHostPort() const {
  if (remote_.find(':') != std::string::npos) return fmt::format("[{}]:{}", remote_, remote_port_);
  return fmt::format("{}:{}", remote_, remote_port_);
}

void tlsSession::Write(std::shared_ptr<Response> res, bool head) {
  if (res->body_stream && !head && ex::BuildStream(*res, keep_alive_, smsg_)) return WriteStream(std::move(res));
  if (res->stream && !head && res->status == 200) return StartEvents(std::move(res));
  keep_alive_ = ex::Build(res, head, keep_alive_, msg_);
  res_ = std::move(res);
  sr_.emplace(*msg_);
  WriteSome();
}

// The response goes out piece by piece; each piece must be taken by the client
// within idle_timeout, so a large download is fine and a stalled one dropped.
void tlsSession::WriteSome() {
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  http::async_write_some(stream_, *sr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Step([&] {
      if (ec) return self->Close();
      if (!self->sr_->is_done()) return self->WriteSome();
      self->sr_.reset();
      self->msg_.reset();
      self->res_.reset();
      if (!self->keep_alive_) return self->CloseAfterReply();
      self->WaitRequest();
    });
  });
}

void tlsSession::WriteStream(std::shared_ptr<Response> res) {
  keep_alive_ = smsg_->keep_alive();
  res_ = std::move(res);
  int fd = ::dup(*res_->body_stream);
  if (fd < 0) return Close();
  spipe_.emplace(stream_.get_executor(), fd);
  sraw_ = std::make_unique<char[]>(kMaxStreamFrame);
  sout_.clear();
  shdr_got_ = 0;
  sleft_ = 0;
  sdone_ = false;
  ssent_ = 0;
  ssr_.emplace(*smsg_);
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  http::async_write_header(stream_, *ssr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Step([&] {
      if (ec) return self->Close();
      self->ReadStream();
    });
  });
}

void tlsSession::StartEvents(std::shared_ptr<Response> res) {
  keep_alive_ = false;
  ex::Build(res, false, false, msg_);
  if (!res->stream) {  // a header failed its check: the 500 that replaced it
    res_ = std::move(res);
    sr_.emplace(*msg_);
    return WriteSome();
  }
  // No length: the body ends when the connection does.
  msg_->erase(http::field::content_length);
  auto start = std::move(res->stream);
  res_ = std::move(res);
  sr_.emplace(*msg_);
  out_sink_ = std::make_shared<streamSink>(weak_from_this());
  beast::get_lowest_layer(stream_).expires_never();
  writing_ = true;
  http::async_write_header(stream_, *sr_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Step([&] {
      self->writing_ = false;
      self->sr_.reset();
      self->msg_.reset();
      self->res_.reset();
      if (ec) return self->EndEvents();
      self->WriteEvents();
    });
  });
  WatchPeer();
  start(out_sink_);
}

void tlsSession::WriteEvents() {
  if (writing_) return;
  if (outq_.empty()) {
    if (ending_) EndEvents();
    return;
  }
  writing_ = true;
  asio::async_write(stream_, asio::buffer(outq_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Step([&] {
      self->writing_ = false;
      if (self->outq_.empty()) return;
      std::size_t n = self->outq_.front().size();
      self->outq_.pop_front();
      if (self->out_sink_) self->out_sink_->Taken(n);
      if (ec) return self->EndEvents();
      self->WriteEvents();
    });
  });
}

void tlsSession::ReadStream() {
  spipe_->async_read_some(asio::buffer(sraw_.get(), kMaxStreamFrame),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->Step([&] { self->OnStream(ec, n); });
                          });
}

// Takes the body bytes out of the frames read; a failure frame, a frame too
// long or the pipe's end before the end frame drops the connection, so the
// client never takes a cut body for a whole one.
void tlsSession::OnStream(beast::error_code ec, std::size_t n) {
  if (ec) return Close();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sraw_.get());
  const unsigned char* end = p + n;
  while (p < end) {
    if (sleft_ == 0) {
      shdr_[shdr_got_++] = *p++;
      if (shdr_got_ < 4) continue;
      shdr_got_ = 0;
      std::uint32_t len = (std::uint32_t(shdr_[0]) << 24) | (std::uint32_t(shdr_[1]) << 16) |
                          (std::uint32_t(shdr_[2]) << 8) | shdr_[3];
      if (len == 0) {
        sdone_ = true;
        break;
      }
      if (len > kMaxStreamFrame) return Close();  // kStreamFailed included
      sleft_ = len;
      continue;
    }
    std::size_t take = std::min<std::size_t>(sleft_, static_cast<std::size_t>(end - p));
    sout_.append(reinterpret_cast<const char*>(p), take);
    p += take;
    sleft_ -= static_cast<std::uint32_t>(take);
  }
  if (!sout_.empty()) return SendStream(false);
  if (sdone_) return SendStream(true);
  ReadStream();
}

void tlsSession::SendStream(bool last) {
  if (last && res_->stream_length >= 0 && ssent_ != res_->stream_length) return Close();
  if (!last && res_->stream_length >= 0 && ssent_ + static_cast<long long>(sout_.size()) > res_->stream_length) {
    return Close();
  }
  auto& body = smsg_->body();
  body.data = last ? nullptr : sout_.data();
  body.size = last ? 0 : sout_.size();
  body.more = !last;
  ssent_ += static_cast<long long>(body.size);
  beast::get_lowest_layer(stream_).expires_after(srv_.opt().idle_timeout);
  http::async_write(stream_, *ssr_, [self = shared_from_this(), last](beast::error_code ec, std::size_t) {
    self->Step([&] {
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return self->Close();
      self->sout_.clear();
      if (last) return self->EndStream();
      if (self->sdone_) return self->SendStream(true);
      self->ReadStream();
    });
  });
}

// The client sends nothing on a stream; a read that ends means it is gone.
void tlsSession::WatchPeer() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->Step([&] {
      if (ec) return self->EndEvents();
      self->WatchPeer();
    });
  });
}

void tlsSession::EndStream() {
  spipe_.reset();
  ssr_.reset();
  smsg_.reset();
  sraw_.reset();
  sout_ = std::string();
  res_.reset();
  if (!keep_alive_) return CloseAfterReply();
  WaitRequest();
}

// The producer ended the stream: what is queued goes out first, within a
// few seconds, then the connection closes.
void tlsSession::FinishEvents() {
  if (ending_) return;
  ending_ = true;
  end_timer_.emplace(stream_.get_executor());
  end_timer_->expires_after(std::chrono::seconds(5));
  end_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->EndEvents();
  });
  WriteEvents();
}

// Ends at once (client gone, queue overrun, a write failed). The queue stays
// until the session goes: a write in flight still refers to its front.
void tlsSession::EndEvents() noexcept {
  if (out_sink_) out_sink_->MarkClosed();
  ending_ = true;
  try {
    if (end_timer_) end_timer_->cancel();
  } catch (...) {
  }
  Close();
}

// Closing a socket with unread input makes the kernel send a reset, which can
// destroy the reply before the client reads it. So the sending side is shut
// first and what the client still sends is read and dropped for a moment.
void tlsSession::CloseAfterReply() {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_).socket();
  sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return Close();
  beast::get_lowest_layer(stream_).expires_after(kLingerTime);
  linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
  linger_left_ = kLingerBytes;
  Drain();
}

// Reads and drops until the client stops, kLingerTime passes or kLingerBytes
// are gone, whichever comes first: a client that keeps sending is not kept.
void tlsSession::Drain() {
  beast::get_lowest_layer(stream_).async_read_some(
      asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->Step([&] {
          if (ec || n >= self->linger_left_ || std::chrono::steady_clock::now() >= self->linger_until_) {
            return self->Close();
          }
          self->linger_left_ -= n;
          self->Drain();
        });
      });
}

void tlsSession::Close() noexcept {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(stream_).socket();
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

Status listener::SetupTLS() {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their TLS buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Forward-secret AEAD suites only for TLS 1.2 (TLS 1.3 suites are all such).
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  beast::error_code ec;
  ctx_.use_certificate_chain_file(opt_.cert_file, ec);
  if (!ec) ctx_.use_private_key_file(opt_.key_file, ssl::context::pem, ec);
  if (ec) return Failf("tls: {}: {}", opt_.cert_file, errText(ec));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Failf("tls: {} passt nicht zu {}", opt_.key_file, opt_.cert_file);
  }
  return Ok();
}

Status listener::Bind() {
  beast::error_code ec;
  if (opt_.inherited_fd >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(opt_.inherited_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Failf("übergebener Socket: {}", ErrnoText(errno));
    }
    acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), opt_.inherited_fd, ec);
    if (ec) return Failf("übergebener Socket: {}", errText(ec));
    return Ok();
  }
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
  if (hp->host.empty()) {
    eps.emplace_back(asio::ip::address_v6::any(), port);
    eps.emplace_back(asio::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(ioc_[0]);
    auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::numeric_service, ec);
    if (ec) return Failf("listen tcp {}: {}", opt_.listen, errText(ec));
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
  return Failf("listen tcp {}: bind: {}", opt_.listen, errText(ec));
}

void listener::LogRefusal(const std::string& who, const char* why) {
  ++refused_since_log_;
  auto now = std::chrono::steady_clock::now();
  if (now - last_refusal_log_ < kRefusalLogInterval) return;
  LogHTTP(fmt::format("{} Verbindung(en) abgewiesen, zuletzt von {}: {}", refused_since_log_, who, why));
  last_refusal_log_ = now;
  refused_since_log_ = 0;
}

// Counts the new connection against the caps and starts its session, or
// closes it at once when even a refusal would cost too much.
void listener::Admit(tcp::socket sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string remote = addr.to_string();
  connCounter::Ticket ticket;
  auto verdict = conns_.Acquire(ClientAddressKey(remote), &ticket);
  if (verdict == connCounter::Verdict::Drop) {
    LogRefusal(remote, "zu viele Verbindungen");
    sock.close(ec);
    return;
  }
  if (verdict == connCounter::Verdict::Refuse) LogRefusal(remote, "zu viele Verbindungen von dieser Adresse");
  // Replies go out at once instead of waiting for the client's ACK.
  sock.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<tlsSession> session;
  try {
    session = std::make_shared<tlsSession>(std::move(sock), ctx_, *this, std::move(remote), ep.port(), ticket,
                                           verdict == connCounter::Verdict::Refuse);
  } catch (const std::exception& e) {
    // Out of memory for one more connection: it is dropped (the socket
    // closes with it), the listener goes on.
    conns_.Release(ticket);
    LogHTTP(fmt::format("Accept error: {}", e.what()));
    return;
  }
  // From here on the session gives the place back when it ends.
  session->Start();
}

void listener::Accept() {
  asio::io_context& target = ioc_[next_++ % kIOThreads];
  acceptor_.async_accept(target, [this](beast::error_code ec, tcp::socket sock) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      try {
        Admit(std::move(sock));
      } catch (const std::exception& e) {
        LogHTTP(fmt::format("Accept error: {}", e.what()));
      }
      return Accept();
    }
    // Running out of descriptors or memory is temporary: wait and try again.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec.value() == ENFILE || ec == asio::error::interrupted) {
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      LogHTTP(
          fmt::format("Accept error: accept tcp {}: {}; retrying in {}ms", opt_.listen, errText(ec), backoff_.count()));
      retry_.expires_after(backoff_);
      retry_.async_wait([this](beast::error_code) { Accept(); });
      return;
    }
    fatal_ = Error(fmt::format("accept tcp {}: {}", opt_.listen, errText(ec)));
    for (auto& c : ioc_) c.stop();
  });
}

// Runs an I/O context until it is stopped. Connection steps catch their own
// faults; should anything still escape a handler, it is logged and the
// thread goes on serving the other connections.
void listener::RunIO(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      LogHTTP(fmt::format("panic: {}", e.what()));
    } catch (...) {
      LogHTTP("panic: unbekannter Fehler");
    }
  }
}

Status listener::Run() {
  raiseFileLimit();
  if (auto s = SetupTLS(); !s) return s;
  if (auto s = Bind(); !s) return s;
  if (opt_.on_listen) opt_.on_listen(acceptor_.local_endpoint().port());
  Accept();
  // Two I/O threads: TLS work of many connections spreads over both cores,
  // and one slow inline handler does not stall every other connection.
  auto guard = asio::make_work_guard(ioc_[1]);  // runs until stopped, even when idle
  std::thread second([this] { RunIO(ioc_[1]); });
  RunIO(ioc_[0]);
  guard.reset();
  second.join();
  pool_.stop();
  pool_.join();
  return std::unexpected(fatal_.value_or(Error("http: Server beendet")));
}

}  // namespace

Status ListenAndServe(const HttpsOptions& opt, const Router& router) {
  listener l(opt, router);
  return l.Run();
}

}  // namespace panel::web

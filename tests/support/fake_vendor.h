/*
 * Runs a loopback HTTP server whose accept thread polls the listening socket every 20 ms and
 * starts one serving thread per connection. Each serving thread reads one request into a
 * VendorCall, records it, asks the current handler for a VendorAnswer, writes it and closes the
 * connection. The mutex mu_ shares handler, calls, threads and stop flag between the test and
 * these threads. The destructor sets the flag, joins the accept thread, shuts down open
 * connections, then joins every serving thread.
 */
#pragma once
// A fake vendor server inside the test process: plain HTTP/1.1 on loopback,
// one request per connection, answers chosen per request by the test. It
// records every request (method, target, headers, body), so a test sees
// exactly what the panel sent, and it can answer slowly, dribble its body,
// send a huge body, hang up without an answer or redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace panel::testing {

struct VendorCall {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // Returns the first header of that name, or an empty string when none matches, so an empty
  // header and a missing one look alike.
  std::string Header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return v;
    return "";
  }
};

struct VendorAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/x"}
  std::chrono::milliseconds delay{0};  // before anything is sent
  // For example body "{}" with filler 3000 declares Content-Length 3002 and sends "{}" followed by
  // 3000 'x' bytes.
  size_t filler = 0;                   // bytes of 'x' sent after body (declared in Content-Length)
  // With a pause set, the body goes out in 1024-byte pieces, each followed by the pause; without
  // one, pieces are 1 MiB with no wait.
  std::chrono::milliseconds dribble{0};  // pause between 1 KiB pieces of the body
  bool hang_up = false;                  // close the connection without an answer

  static VendorAnswer Json(std::string b, int status = 200) {
    VendorAnswer a;
    a.status = status;
    a.body = std::move(b);
    return a;
  }
};

class FakeVendor {
 public:
  using Handler = std::function<VendorAnswer(const VendorCall&)>;

  explicit FakeVendor(Handler h = {}) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed port lets the kernel choose a free one; getsockname reads it back into a for
    // base().
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake vendor: cannot listen");
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeVendor() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    accept_.join();
    std::vector<std::thread> conns;
    {
      // a client that keeps its connection open must not hold up the end
      std::lock_guard<std::mutex> l(mu_);
      // Shutting down wakes serving threads blocked in recv or send, so serve returns and the
      // joins below can finish.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      // The threads are swapped out under the lock but joined outside it, because each serving
      // thread takes mu_ as it ends.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  std::vector<VendorCall> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits before stop_ is seen.
      int n = ::poll(&p, 1, 20);
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) return;
      }
      if (n <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] {
        serve(c);
        std::lock_guard<std::mutex> g(mu_);
        // Erasing and closing under the lock keeps the destructor from shutting down a descriptor
        // that is already closed.
        open_.erase(std::find(open_.begin(), open_.end(), c));
        ::close(c);
      });
    }
  }

  // Waits d unless the server is stopping; false when it is.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    // wait_for with a predicate returns true once stop_ is set, so this yields false on stop and
    // true after the full wait.
    return !cv_.wait_for(l, d, [this] { return stop_; });
  }

  static bool sendAll(int c, const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    size_t head_end;
    // A peer that closes before the blank line ending the head gets no answer and leaves no
    // recorded call.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return;
      in.append(buf, static_cast<size_t>(k));
    }
    VendorCall call;
    std::string head = in.substr(0, head_end);
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    call.method = line.substr(0, sp1);
    // For "GET /v1/x HTTP/1.1" the first and last spaces give method "GET" and target "/v1/x".
    call.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // pos sits on the "\r\n" before each header line, which runs to the next "\r\n" or to the end
    // of the head.
    for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = h.substr(colon + 1);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::stoul(value);
      call.headers.emplace_back(name, value);
    }
    // Bytes already read past the head start the body; without Content-Length no more is read.
    call.body = in.substr(head_end + 4);
    while (call.body.size() < length) {
      ssize_t k = ::recv(c, buf, sizeof buf, 0);
      if (k <= 0) return;
      call.body.append(buf, static_cast<size_t>(k));
    }
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back(call);
      h = handler_;
    }
    // Without a handler every request is answered 404 with body "{}".
    VendorAnswer a = h ? h(call) : VendorAnswer::Json("{}", 404);
    // A stop during the delay ends serving without sending anything.
    if (a.delay.count() > 0 && !pause(a.delay)) return;
    if (a.hang_up) return;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: " + a.content_type +
                      "\r\nContent-Length: " + std::to_string(a.body.size() + a.filler) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!sendAll(c, out.data(), out.size())) return;
    const size_t piece = a.dribble.count() > 0 ? 1024 : 1 << 20;
    for (size_t off = 0; off < a.body.size(); off += piece) {
      if (!sendAll(c, a.body.data() + off, std::min(piece, a.body.size() - off))) return;
      if (a.dribble.count() > 0 && !pause(a.dribble)) return;
    }
    // One buffer of at most 1 MiB is reused, so a huge filler is never allocated whole.
    const std::string chunk(std::min<size_t>(a.filler, 1 << 20), 'x');
    for (size_t left = a.filler; left > 0;) {
      size_t n = std::min(left, chunk.size());
      if (!sendAll(c, chunk.data(), n)) return;
      left -= n;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards handler_, calls_, conns_, open_, stop_
  std::condition_variable cv_;
  bool stop_ = false;
  Handler handler_;
  std::vector<VendorCall> calls_;
  std::vector<std::thread> conns_;
  std::vector<int> open_;  // connections being served
  std::thread accept_;
};

}  // namespace panel::testing

// Hostile requests against the real executable: oversized and malformed
// request lines, headers and bodies, redirects that try to inject header lines
// or leave the site. Each is answered or dropped, and the panel keeps serving.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_harness.h"

namespace panel::webtest {
namespace {

// Sends raw bytes over TLS (or plain TCP) and returns everything the server
// sends until it closes the connection (or 15 s pass, a safety net only).
std::string exchange(int port, const std::string& bytes, bool tls = true) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<no connection>";
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  char buf[16384];
  if (tls) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      // The server may answer and close before all bytes are taken; that is fine.
      for (size_t off = 0; off < bytes.size();) {
        int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<size_t>(bytes.size() - off, 1 << 16)));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
  } else {
    (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  close(fd);
  return got;
}

// The header block of the first response, "" when there is none.
std::string head(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n")); }

// A TLS connection that stays open until it is destroyed; source, when
// given, is the local IPv4 address it connects from.
class TlsConn {
 public:
  TlsConn(const std::string& host, int port, const std::string& source = "") {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return;
    fd_ = socket(res->ai_family, SOCK_STREAM, 0);
    timeval tv{15, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    bool ok = connect(fd_, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    up_ = ok && SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool up() const { return up_; }
  bool Send(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      int n = SSL_write(ssl_, s.data() + off, static_cast<int>(std::min<size_t>(s.size() - off, 1 << 16)));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // One response: reads until the header and the Content-Length body are in.
  std::string ReadReply() {
    std::string got;
    char buf[16384];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + want) return got;
      }
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool up_ = false;
};

// Anonymous memory and PSS of a process in KiB, from /proc/PID/smaps_rollup.
std::pair<long, long> memoryKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long anon = -1, pss = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Anonymous:")) anon = std::stol(line.substr(10));
    if (line.starts_with("Pss:")) pss = std::stol(line.substr(4));
  }
  return {anon, pss};
}

// The first address of this machine that is not loopback, "" without one.
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) != 0 ||
        (i->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    found = buf;
  }
  freeifaddrs(list);
  return found;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A server that closes while a test client still writes must not end the test.
    signal(SIGPIPE, SIG_IGN);
    p_ = new Panel();
    p_->WriteStore(Panel::WithAdmin("richtig-geheim-1"));
    p_->ListenEverywhere();
    p_->Start();
  }
  static void TearDownTestSuite() {
    delete p_;
    p_ = nullptr;
  }
  void TearDown() override {
    // Whatever the case sent, the panel is still there for everybody else.
    Reply r = p_->Get("/api/health");
    EXPECT_EQ(r.status, 200) << p_->Log();
  }
  static Panel* p_;
};
Panel* Hostile::p_ = nullptr;

TEST_F(Hostile, OversizedAndMalformedRequestsAreRefused) {
  const std::string big(70000, 'A');
  struct Case {
    std::string name, request, status;  // status "" = any answer or none, as long as the panel survives
  };
  const std::vector<Case> cases = {
      {"70 kB target", "GET //" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "414"},
      {"70 kB header value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + big + "\r\n\r\n", "431"},
      {"70 kB cookie", "GET /api/me HTTP/1.1\r\nHost: x\r\nCookie: a=" + big + "\r\n\r\n", "431"},
      {"many small headers", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string h;
         for (int i = 0; i < 4000; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
         return h;
       }() + "\r\n", "431"},
      {"NUL in the request line", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 31), "400"},
      {"NUL in a header", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 37), "400"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"cut escape", "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"two different lengths",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", "400"},
      {"negative length", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400"},
      {"length beyond 64 bits",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", "400"},
      {"bad chunk size",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "400"},
      {"chunk size beyond 64 bits",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", "4"},
      {"length and chunked together",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "4"},
      {"absolute-form target", "GET http://evil.example/ HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"300 MiB declared for the login",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nContent-Length: 314572800\r\n\r\n" +
           std::string(1 << 20, 'x'),
       "413"},
      {"chunked login body past 1 MiB",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
           std::string(2 << 20, 'x') + "\r\n0\r\n\r\n",
       "413"},
      {"not HTTP", "HELLO\r\n\r\n", "400"},
      {"unknown version", "GET / HTTP/7.3\r\nHost: x\r\n\r\n", "400"},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: x\r\nX A: b\r\n\r\n", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = exchange(p_->port(), c.request);
    if (!c.status.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << head(got).substr(0, 200);
      EXPECT_NE(head(got).find("\r\nConnection: close"), std::string::npos) << head(got);
    }
    EXPECT_EQ(p_->Get("/api/health").status, 200);
  }
  // Plain HTTP on the TLS port gets no HTTP answer, and nothing breaks.
  std::string got = exchange(p_->port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n", false);
  EXPECT_FALSE(got.starts_with("HTTP/1.1 200")) << got;
}

TEST_F(Hostile, RedirectsToTheCleanPathStayOnSiteAndInjectNothing) {
  struct Case {
    std::string target, location;
  };
  const std::vector<Case> cases = {
      {"/x//%0d%0aSet-Cookie:%20redazedivu_session=evil;%20Path=/",
       "/x/%0D%0ASet-Cookie:%20redazedivu_session=evil;%20Path=/"},
      {"/./%5Cevil.example/", "/%5Cevil.example/"},
      {"/.//evil.example/", "/evil.example/"},
      {"//evil.example/", "/evil.example/"},
      {"/a/..//%2Fevil.example", "/evil.example"},
      {"/a/../%09%7F%C3%A4%25?q=%0d%0a&x=\\", "/%09%7F%C3%A4%25?q=%0d%0a&x=%5C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string h = head(exchange(p_->port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(h.starts_with("HTTP/1.1 301")) << h;
    EXPECT_NE(h.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("\r\nSet-Cookie"), std::string::npos) << h;
  }
}

// Whatever clients send, serve holds at most about the body limit per
// connection: eight clients that declare 300 MiB and push megabytes are cut
// off at once, and clients that each hold a body just under the limit cost
// little more than that limit.
TEST_F(Hostile, MemoryPerConnectionStaysBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own bookkeeping makes memory figures meaningless";
#endif
  const pid_t pid = p_->ServePid();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 20; ++i) p_->Get("/api/health");
  const auto [anon0, pss0] = memoryKiB(pid);
  ASSERT_GT(anon0, 0);

  std::vector<std::future<bool>> pushers;
  for (int i = 0; i < 8; ++i) {
    pushers.push_back(std::async(std::launch::async, [this] {
      TlsConn c("127.0.0.1", p_->port());
      if (!c.up()) return false;
      c.Send("POST /api/login HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nContent-Length: 314572800\r\n\r\n");
      std::string chunk(1 << 20, 'x');
      for (int mb = 0; mb < 24 && c.Send(chunk); ++mb) {
      }
      return true;
    }));
  }
  for (auto& f : pushers) EXPECT_TRUE(f.get());
  const auto [anon1, pss1] = memoryKiB(pid);

  // Each logged-in client holds a body one byte short of the limit, with a
  // declared length or chunked, and waits (a stranger's body is never read).
  constexpr int kHolders = 16;
  std::vector<std::unique_ptr<TlsConn>> holders;
  const std::string almost((1 << 20) - 1, 'x');
  const std::string session = "Cookie: " + p_->Login("admin", "richtig-geheim-1") + "\r\nX-Requested-With: panel\r\n";
  for (int i = 0; i < kHolders; ++i) {
    auto c = std::make_unique<TlsConn>("127.0.0.1", p_->port());
    ASSERT_TRUE(c->up());
    if (i % 2 == 0) {
      ASSERT_TRUE(c->Send("POST /api/firewall/rules HTTP/1.1\r\nHost: x\r\n" + session +
                          "Content-Length: 1048576\r\n\r\n" + almost));
    } else {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", almost.size());
      ASSERT_TRUE(c->Send("POST /api/firewall/rules HTTP/1.1\r\nHost: x\r\n" + session +
                          "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + almost));
    }
    holders.push_back(std::move(c));
  }
  // The server has read what was sent once its memory stops growing.
  auto [anon2, pss2] = memoryKiB(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto m = memoryKiB(pid);
    if (m.first == anon2) break;
    anon2 = m.first;
    pss2 = m.second;
  }
  const double per_conn = static_cast<double>(anon2 - anon1) / kHolders / 1024;
  std::printf("serve memory: start anonymous %ld KiB, PSS %ld KiB; after 8 clients pushing 24 MiB against a "
              "300 MiB declared body: anonymous %ld KiB (%+ld), PSS %ld KiB; with %d clients holding 1 MiB - 1 byte: "
              "anonymous %ld KiB, PSS %ld KiB, %.2f MiB per connection\n",
              anon0, pss0, anon1, anon1 - anon0, pss1, kHolders, anon2, pss2, per_conn);
  EXPECT_LT(anon1 - anon0, 8 * 1024) << "the refused pushes left memory behind";
  EXPECT_LT(per_conn, 3.0);
  holders.clear();
}

// Past its cap a client gets a clean 503, a few more are closed at once;
// everyone else is served meanwhile, and closing connections frees places.
TEST_F(Hostile, ConnectionsPerClientAreCapped) {
  const std::string addr = outsideAddress();
  if (addr.empty()) GTEST_SKIP() << "no address outside loopback on this machine";
  std::vector<std::unique_ptr<TlsConn>> conns;
  for (int i = 0; i < 32; ++i) {
    conns.push_back(std::make_unique<TlsConn>(addr, p_->port()));
    ASSERT_TRUE(conns.back()->up()) << i;
  }
  ASSERT_TRUE(conns[0]->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(conns[0]->ReadReply().starts_with("HTTP/1.1 200")) << "an open connection keeps being served";

  TlsConn over(addr, p_->port());
  ASSERT_TRUE(over.up());
  ASSERT_TRUE(over.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = over.ReadReply();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
  EXPECT_TRUE(got.ends_with("{\"error\":\"zu viele Verbindungen von dieser Adresse – bitte später erneut versuchen\"}\n"))
      << got;
  std::vector<std::unique_ptr<TlsConn>> refused;
  for (int i = 0; i < 7; ++i) refused.push_back(std::make_unique<TlsConn>(addr, p_->port()));
  TlsConn dropped(addr, p_->port());
  EXPECT_FALSE(dropped.up()) << "past the refusals the connection is closed at once";
  EXPECT_EQ(p_->Get("/api/health").status, 200) << "other clients are served";

  conns.clear();
  refused.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    TlsConn again(addr, p_->port());
    served = again.up() && again.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n") &&
             again.ReadReply().starts_with("HTTP/1.1 200");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// A route that needs a session answers on the header: a stranger's slow
// body (or one it only announces) is never waited for or read, with or
// without "Expect: 100-continue"; login and logout take small bodies only.
TEST_F(Hostile, SessionRoutesAnswerBeforeTheBody) {
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"announced body, ten bytes sent",
       "POST /api/firewall/rules HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nContent-Length: 900000\r\n\r\n"
       "0123456789",
       "401"},
      {"chunked body, one piece sent",
       "POST /api/system/dns HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n",
       "401"},
      {"made-up session",
       "POST /api/game/servers HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nCookie: redazedivu_session=" +
           std::string(64, 'f') + "\r\nContent-Length: 500000\r\n\r\n{",
       "401"},
      {"waits for 100-continue",
       "POST /api/firewall/rules HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nExpect: 100-continue\r\n"
       "Content-Length: 900000\r\n\r\n",
       "401"},
      {"no panel header", "POST /api/firewall/rules HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n", "403"},
      {"5 KiB login", "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nContent-Length: 5120\r\n\r\n",
       "413"},
      {"5 KiB logout",
       "POST /api/logout HTTP/1.1\r\nHost: x\r\nX-Requested-With: panel\r\nContent-Length: 5120\r\n\r\n", "413"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConn conn("127.0.0.1", p_->port());
    ASSERT_TRUE(conn.up());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.Send(c.request));
    std::string got = conn.ReadReply();  // the rest of the body is never sent
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << head(got);
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << head(got);
    EXPECT_NE(head(got).find("\r\nConnection: close"), std::string::npos) << head(got);
    EXPECT_LT(took, std::chrono::seconds(5)) << "answered without waiting for the body";
  }
}

// A flood of logouts with made-up sessions, from many threads: each is
// answered, and the panel goes on serving.
TEST_F(Hostile, LogoutFloodsChangeNothing) {
  std::vector<std::future<int>> floods;
  for (int t = 0; t < 8; ++t) {
    floods.push_back(std::async(std::launch::async, [t] {
      int ok = 0;
      for (int i = 0; i < 40; ++i) {
        std::string tok = std::to_string(t * 1000 + i);
        tok.resize(64, 'a');
        ok += p_->Post("/api/logout", "", "redazedivu_session=" + tok).status == 200;
      }
      return ok;
    }));
  }
  for (auto& f : floods) EXPECT_EQ(f.get(), 40);
}

// All of loopback is one client: connections from rotating 127/8 addresses
// meet one cap (the last ones get a 503 or are closed), and a visitor from
// the network is served meanwhile.
TEST_F(Hostile, RotatingLoopbackAddressesShareOneConnectionCap) {
  std::vector<std::unique_ptr<TlsConn>> held;
  int up = 0;
  for (int i = 0; i < 48; ++i) {
    held.push_back(std::make_unique<TlsConn>("127.0.0.1", p_->port(),
                                             "127." + std::to_string(1 + i % 3) + ".0." + std::to_string(2 + i)));
    up += held.back()->up();
  }
  // Connections of earlier cases may still be counted for a moment, so the
  // figures are bounds: never more than one client's places and refusals.
  int served = 0, refused = 0;
  for (auto& c : held) {
    if (!c->up() || !c->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
    std::string got = c->ReadReply();
    served += got.starts_with("HTTP/1.1 200");
    refused += got.starts_with("HTTP/1.1 503");
  }
  EXPECT_LE(up, 32 + 8) << "the loopback cap and its refusals, however many addresses";
  EXPECT_LE(served, 32);
  EXPECT_GT(served, 16);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(served + refused, up);
  const std::string addr = outsideAddress();
  if (!addr.empty()) {
    TlsConn visitor(addr, p_->port());
    ASSERT_TRUE(visitor.up());
    ASSERT_TRUE(visitor.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(visitor.ReadReply().starts_with("HTTP/1.1 200")) << "a visitor from the network is served";
  }
  held.clear();
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    again = p_->Get("/api/health").status == 200;
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again) << "closed connections free the places";
}

// Logins beyond the few that may hash at once are answered at once.
TEST_F(Hostile, LoginsBeyondTheHashingPlacesAreTurnedAwayAtOnce) {
  std::vector<std::future<Reply>> logins;
  for (int i = 0; i < 16; ++i) {
    logins.push_back(std::async(std::launch::async, [] {
      return p_->Post("/api/login", "{\"user\":\"admin\",\"password\":\"falsch-falsch\"}");
    }));
  }
  int busy = 0;
  for (auto& f : logins) {
    Reply r = f.get();
    EXPECT_TRUE(r.status == 401 || r.status == 429 || r.status == 503) << r.status << " " << r.body;
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(r.body, "{\"error\":\"Zu viele gleichzeitige Anmeldungen – bitte gleich noch einmal versuchen\"}\n");
    }
  }
  EXPECT_GT(busy, 0);
}

}  // namespace
}  // namespace panel::webtest

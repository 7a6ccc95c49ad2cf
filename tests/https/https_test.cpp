// Drives the HTTPS transport over real TLS connections on 127.0.0.1: a server
// with a small route table runs in this process for the whole test program.
#include "web/https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "web/cert.h"
#include "web/static.h"

namespace panel::web {
namespace {

// The two static files behind the fallback route: every unknown path is answered with index.html,
// and core.js is 16 bytes long, which is the Content-Length the HEAD test expects.
const StaticFS kCore = {{"index.html", "<!DOCTYPE html>index"}, {"core.js", "console.log(1);\n"}};

// Opened by an inline request; pool handlers wait for it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Counts pool handlers that have entered their wait; it only ever grows.
  int waiting = 0;
  // Nothing resets open, so once /api/open has run, any later /api/wait returns "opened" at once.
  bool open = false;
};
Gate gate;

// The single in-process server: its options and router must outlive the detached thread that
// serves them.
struct TestServer {
  std::string dir;
  HttpsOptions opt;
  Router router;
  uint16_t port = 0;
};

// Builds the server on first use and never frees it, so the serving thread keeps valid references
// to opt and router until the process exits.
TestServer& Server() {
  static TestServer* s = [] {
    auto* s = new TestServer;
    // mkdtemp replaces the XXXXXX in tmpl itself, so the buffer must be writable.
    char tmpl[] = "/tmp/https_test_XXXXXX";
    s->dir = mkdtemp(tmpl);
    // std::atexit takes a plain function, so the lambda cannot capture; a static copy of the path
    // lets it reach the folder.
    static std::string dir = s->dir;
    std::atexit([] { std::filesystem::remove_all(dir); });
    // Without a certificate no test can run, so this aborts instead of failing later.
    if (!LoadOrCreateCert(s->dir)) std::abort();
    // Port 0 lets the kernel choose a free port, which on_listen reports back.
    s->opt.listen = "127.0.0.1:0";
    s->opt.cert_file = s->dir + "/cert.pem";
    s->opt.key_file = s->dir + "/key.pem";
    // Exactly two pool threads: the pool test fills both with blocking handlers.
    s->opt.pool_threads = 2;
    // Short timeouts let the slow and idle cases finish well within RawConn's 15 s receive
    // timeout.
    s->opt.header_timeout = std::chrono::seconds(1);
    s->opt.idle_timeout = std::chrono::seconds(2);
    Router& r = s->router;
    r.Handle("GET /api/inline", [](Request&, Response& res) {
      res.Set("Content-Type", "application/json");
      res.body = "{\"ok\":true}\n";
    }, Exec::Inline);
    // Answers with the number of handlers that were waiting, then opens the gate and wakes all of
    // them.
    r.Handle("GET /api/open", [](Request&, Response& res) {
      std::lock_guard lock(gate.mu);
      res.body = std::to_string(gate.waiting);
      gate.open = true;
      gate.cv.notify_all();
    }, Exec::Inline);
    r.Handle("GET /api/wait", [](Request&, Response& res) {
      std::unique_lock lock(gate.mu);
      // The count is raised and announced before waiting, so the test's own wait on cv sees each
      // handler arrive.
      ++gate.waiting;
      gate.cv.notify_all();
      // The wait is bounded so that a missing /api/open ends with "gave up" instead of hanging a
      // pool thread.
      bool opened = gate.cv.wait_for(lock, std::chrono::seconds(20), [] { return gate.open; });
      res.body = opened ? "opened" : "gave up";
    }, Exec::Pool);
    r.Handle("GET /api/waiting", [](Request&, Response& res) {
      std::lock_guard lock(gate.mu);
      res.body = std::to_string(gate.waiting);
    }, Exec::Inline);
    // Echoes what the transport parsed; with "?q=a+b" the query value arrives decoded as "a b".
    r.Handle("POST /api/echo", [](Request& req, Response& res) {
      res.body = req.method + " " + req.path + " " + req.QueryValue("q") + " " +
                 std::to_string(req.body.size()) + " " + req.Header("X-Test") + " " + req.remote;
    }, Exec::Pool);
    // A route for large bodies: admitted only with "X-Test: yes", the body
    // goes to a file in the test folder.
    BodyRule upload;
    // 8 << 20 is 8 MiB, far above the default limit, which is why this route needs admit and
    // spool_dir.
    upload.limit = 8 << 20;
    // Runs before any body byte is read; returning false sends this 403 and the body is refused.
    upload.admit = [](Request& req, Response& res) {
      if (req.Header("X-Test") == "yes") return true;
      res.status = 403;
      res.body = "no";
      return false;
    };
    upload.spool_dir = [dir = s->dir] { return dir; };
    r.Handle("POST /api/upload", [](Request& req, Response& res) {
      struct stat st{};
      // Checks that the spool file lies in the test folder and has the "upload-" prefix; the
      // folder scan in the body test relies on that prefix.
      bool in_dir = req.body_file.starts_with(Server().dir + "/upload-");
      // A failed stat shows up as size -1 in the reply.
      if (stat(req.body_file.c_str(), &st) != 0) st.st_size = -1;
      // Reply is "size mode place in-memory-size"; a 3 MiB upload with mode 0600 gives "3145728
      // 384 in-dir 0".
      res.body = std::to_string(st.st_size) + " " +
                 std::to_string(st.st_mode & 0777) + " " + (in_dir ? "in-dir" : req.body_file) + " " +
                 std::to_string(req.body.size());
    }, Exec::Pool, upload);
    // A body written into a descriptor the route's sink opens on the pool
    // (as the file manager's upload does with the agent's fresh file).
    BodyRule sunk;
    sunk.limit = 8 << 20;
    sunk.admit = [](Request&, Response&) { return true; };
    // Runs before the body is read; returning -1 refuses the request with the status set here, and
    // no file is created.
    sunk.sink = [dir = s->dir](Request& req, Response& res) -> int {
      if (req.Header("X-Test") == "refuse") {
        res.status = 409;
        res.body = "refused";
        return -1;
      }
      // sink_ref keeps the path so the handler can stat the file once the body is written.
      req.sink_ref = dir + "/sunk-" + req.QueryValue("n");
      return ::open(req.sink_ref.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    // Reports the size of the sunk file and the in-memory body size, which must be 0.
    r.Handle("PUT /api/sunk", [](Request& req, Response& res) {
      struct stat st{};
      if (stat(req.sink_ref.c_str(), &st) != 0) st.st_size = -1;
      res.body = std::to_string(st.st_size) + " " + std::to_string(req.body.size());
    }, Exec::Pool, sunk);
    // A reply streamed from a pipe in frames: n bytes in frames of up to 64
    // KiB, then the end frame; "fail" ends with the failure frame instead,
    // "cut" without either, "len" announces one byte more than it sends.
    r.Handle("GET /api/stream", [](Request& req, Response& res) {
      const size_t n = std::stoul(req.QueryValue("n"));
      const std::string how = req.QueryValue("how");
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
      // The read end goes to the response and the write end to the writer thread, so the reply is
      // produced while it is sent.
      res.body_stream = OwnStreamFd(p[0]);
      // "len" announces n + 1 bytes, "known" exactly n, and any other mode gives -1, an
      // unannounced length.
      res.stream_length = how == "len" ? static_cast<long long>(n + 1) : how == "known" ? static_cast<long long>(n) : -1;
      res.Set("Content-Type", "application/octet-stream");
      std::thread([w = p[1], n, how] {
        auto frame = [w](uint32_t len, const std::string& body) {
          // Each frame starts with its length as 4 big-endian bytes, for example 65536 becomes 00
          // 01 00 00.
          unsigned char h[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                                static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
          std::string all(reinterpret_cast<char*>(h), 4);
          all += body;
          // Loops over short writes; it stops quietly on an error, for example when the reader has
          // already closed.
          for (size_t off = 0; off < all.size();) {
            ssize_t k = ::write(w, all.data() + off, all.size() - off);
            if (k <= 0) return;
            off += static_cast<size_t>(k);
          }
        };
        // Frame i is filled with the letter 'a' + i % 26, so the test can tell from the last byte
        // that every frame arrived.
        for (size_t done = 0; done < n;) {
          size_t k = std::min<size_t>(n - done, kMaxStreamFrame);
          frame(static_cast<uint32_t>(k), std::string(k, static_cast<char>('a' + (done / kMaxStreamFrame) % 26)));
          done += k;
        }
        // "fail" ends with the failure frame, "cut" with no end frame at all, and every other mode
        // with an empty frame.
        if (how == "fail") frame(kStreamFailed, "");
        else if (how != "cut") frame(0, "");
        ::close(w);
      }).detach();
    }, Exec::Pool);
    // The path value arrives decoded: "/api/items/a%20b" gives "a b".
    r.Handle("GET /api/items/{id}", [](Request& req, Response& res) {
      res.body = req.PathValue("id");
    }, Exec::Inline);
    // An escaping exception must become a 500 with a JSON error body and all security headers.
    r.Handle("GET /api/throw", [](Request&, Response&) -> void {
      throw std::runtime_error("boom \"x\"");
    });
    // Anything no route matches goes to the static files.
    r.Fallback(StaticHandler(kCore, nullptr));
    std::promise<uint16_t> bound;
    // The callback fills the promise once the socket is listening, and the initialiser waits for
    // it below.
    s->opt.on_listen = [&bound](uint16_t p) { bound.set_value(p); };
    std::thread([s] {
      // Any return from ListenAndServe aborts the whole test program, so a server that dies cannot
      // go unnoticed.
      Status st = ListenAndServe(s->opt, s->router);
      fprintf(stderr, "server ended: %s\n", st ? "" : st.error().text.c_str());
      std::abort();
    }).detach();
    s->port = bound.get_future().get();
    return s;
  }();
  return *s;
}

struct Reply {
  long status = 0;
  std::multimap<std::string, std::string, CaseLess> headers;
  std::string body;
  // Taken from CURLINFO_NUM_CONNECTS: 0 means the request reused an open connection; -1 means it
  // was never read.
  long connects = -1;
};

// curl write callback; returning the full size tells curl that every byte was taken.
size_t Collect(char* p, size_t sz, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, sz * n);
  return sz * n;
}
size_t CollectHeader(char* p, size_t sz, size_t n, void* out) {
  std::string line(p, sz * n);
  auto* r = static_cast<Reply*>(out);
  // Each status line starts a fresh header set, so an interim "100 Continue" leaves only the final
  // response's headers.
  if (line.starts_with("HTTP/")) r->headers.clear();
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    r->headers.emplace(line.substr(0, colon), v);
  }
  return sz * n;
}

// One request with curl; pass a handle to reuse its connection.
Reply Fetch(std::string method, std::string path, std::string body = "",
            std::vector<std::string> headers = {}, CURL* reuse = nullptr) {
  CURL* c = reuse != nullptr ? reuse : curl_easy_init();
  Reply r;
  std::string url = "https://127.0.0.1:" + std::to_string(Server().port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The test certificate is not verified, neither its chain nor its host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // Keeps "//" and ".." in the URL so the server's own normalising and redirect are what gets
  // tested.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // Resets a reused handle to a plain GET before the method-specific options, so an earlier POST's
  // body does not carry over.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  if (method == "POST" || method == "PUT") {
    // PUT is sent as a POST body with a custom method name; the body string lives until perform
    // returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // nullptr clears a custom method left on a reused handle; PUT and DELETE set theirs here.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "HEAD" || method == "POST"
                                                 ? nullptr : method.c_str());
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An entry such as "Expect:" with no value stops curl from sending that header.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << path;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.connects);
  // The header list is unhooked before it is freed, so a reused handle never refers to freed
  // memory.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (reuse == nullptr) curl_easy_cleanup(c);
  return r;
}

std::string H(const Reply& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

TEST(Https, EveryResponseCarriesTheSecurityHeaders) {
  struct Case {
    std::string method, path;
    long status;
  };
  // Covers routed, static, HEAD, fallback, wrong-method, exception, redirect and bad-escape
  // responses.
  const std::vector<Case> cases = {
      {"GET", "/api/inline", 200},  {"POST", "/api/echo", 200},    {"GET", "/core.js", 200},
      {"HEAD", "/core.js", 200},    {"GET", "/servers/x", 200},    {"POST", "/api/inline", 405},
      {"DELETE", "/core.js", 405},  {"GET", "/api/throw", 500},    {"GET", "/a/../core.js", 301},
      {"GET", "/%zz", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Fetch(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(H(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(H(r, "X-Frame-Options"), "DENY");
    EXPECT_EQ(H(r, "Referrer-Policy"), "same-origin");
    EXPECT_EQ(H(r, "Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_EQ(H(r, "Strict-Transport-Security"), "max-age=31536000");
    // The header must be sent once, not once by the route and again by the transport.
    EXPECT_EQ(r.headers.count("X-Frame-Options"), 1u);
  }
}

TEST(Https, RoutingMethodsAndBodies) {
  Reply r = Fetch("POST", "/api/inline");
  // HEAD is allowed wherever GET is.
  EXPECT_EQ(H(r, "Allow"), "GET, HEAD");

  r = Fetch("GET", "/api/items/a%20b");
  EXPECT_EQ(r.body, "a b");

  r = Fetch("HEAD", "/core.js");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(H(r, "Content-Length"), "16");
  EXPECT_EQ(H(r, "Cache-Control"), "no-cache");
  EXPECT_EQ(H(r, "Content-Type"), "text/javascript; charset=utf-8");

  r = Fetch("GET", "/api/unknown");
  EXPECT_EQ(r.body, "<!DOCTYPE html>index");

  // "//" is folded, "b/.." is removed and the query is kept, giving "/a/core.js?x=1".
  r = Fetch("GET", "/a//b/../core.js?x=1");
  EXPECT_EQ(H(r, "Location"), "/a/core.js?x=1");

  r = Fetch("GET", "/api/throw");
  EXPECT_EQ(r.body, "{\"error\":\"interner Fehler: boom \\\"x\\\"\"}\n");
  EXPECT_EQ(H(r, "Content-Type"), "application/json");

  // A body of exactly kDefaultBodyLimit bytes is still accepted; one byte more is refused in the
  // raw test.
  std::string body(kDefaultBodyLimit, 'x');
  r = Fetch("POST", "/api/echo?q=a+b", body, {"X-Test: yes"});
  EXPECT_EQ(r.body, "POST /api/echo a b " + std::to_string(body.size()) + " yes 127.0.0.1");
}

// Bodies above a route's limit are refused before they are read; a route
// for large bodies is admitted first and gets its body as a file, which is
// gone once the handler is done.
TEST(Https, BodyLimitsAdmissionAndSpooledBodies) {
  std::string big(3 << 20, 'x');
  // curl waits for "100 Continue" before a body above 1 MiB: the refusal
  // comes first and the body is never sent.
  Reply r = Fetch("POST", "/api/echo", big);
  EXPECT_EQ(r.status, 413);
  // After a refusal the unread body leaves the connection unusable, so the server closes it.
  EXPECT_EQ(H(r, "Connection"), "close");
  r = Fetch("POST", "/api/upload", big, {"X-Test: no"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "no");

  r = Fetch("POST", "/api/upload", big, {"X-Test: yes"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(big.size()) + " 384 in-dir 0");  // mode 0600
  // Without a declared length the body is still spooled to a file, with the same result.
  r = Fetch("POST", "/api/upload", big, {"X-Test: yes", "Transfer-Encoding: chunked"});
  EXPECT_EQ(r.body, std::to_string(big.size()) + " 384 in-dir 0");

  std::string too_big((8 << 20) + 1, 'x');
  // A chunked body has no length up front, so it is refused once it grows past 8 MiB while being
  // read.
  r = Fetch("POST", "/api/upload", too_big, {"X-Test: yes", "Transfer-Encoding: chunked"});
  EXPECT_EQ(r.status, 413);
  // An empty Expect header makes curl send the body at once, so the refusal has to come while the
  // body is being read.
  r = Fetch("POST", "/api/echo", big, {"Transfer-Encoding: chunked", "Expect:"});
  EXPECT_EQ(r.status, 413);

  // No body file is left behind, taken or refused.
  for (const auto& e : std::filesystem::directory_iterator(Server().dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("upload-")) << e.path();
  }
  // A large body without admission and spool folder is a fault of the route.
  Router bad;
  BodyRule rule;
  rule.limit = 2 << 20;
  EXPECT_THROW(bad.Handle("POST /x", [](Request&, Response&) {}, Exec::Inline, rule), std::invalid_argument);
}

TEST(Https, SinkTakesTheBodyAndMayRefuseBeforeIt) {
  std::string big(3 << 20, 'y');
  Reply r = Fetch("PUT", "/api/sunk?n=1", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(big.size()) + " 0");  // never in memory
  r = Fetch("PUT", "/api/sunk?n=2", big, {"X-Test: refuse"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "refused");
  EXPECT_EQ(H(r, "Connection"), "close");
  EXPECT_FALSE(std::filesystem::exists(Server().dir + "/sunk-2"));
  r = Fetch("PUT", "/api/sunk?n=3", std::string((8 << 20) + 1, 'z'));
  EXPECT_EQ(r.status, 413);
}

TEST(Https, StreamedRepliesEndOnlyWhenComplete) {
  // Just over 1 MiB and not a multiple of the frame size, so the last frame is a short one.
  const size_t n = (1 << 20) + 12345;
  for (const char* how : {"chunked", "known"}) {
    SCOPED_TRACE(how);
    CURL* c = curl_easy_init();
    Reply r = Fetch("GET", std::string("/api/stream?n=") + std::to_string(n) + "&how=" + how, "", {}, c);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(r.body.size(), n);
    EXPECT_EQ(r.body[0], 'a');
    // With 64 KiB frames, byte n - 1 lies in frame 16 and is 'q'.
    EXPECT_EQ(r.body[n - 1], static_cast<char>('a' + ((n - 1) / kMaxStreamFrame) % 26));
    // the connection stays usable after a complete stream
    Reply again = Fetch("GET", "/api/inline", "", {}, c);
    EXPECT_EQ(again.status, 200);
    // 0 new connections: the complete stream left the connection reusable.
    EXPECT_EQ(again.connects, 0);
    curl_easy_cleanup(c);
  }
  // A stream that fails, is cut off or comes short never reads as complete.
  for (const char* how : {"fail", "cut", "len"}) {
    SCOPED_TRACE(how);
    // curl is driven directly here because Fetch expects CURLE_OK, while these streams must fail.
    CURL* c = curl_easy_init();
    std::string body;
    std::string url = "https://127.0.0.1:" + std::to_string(Server().port) + "/api/stream?n=200000&how=" + how;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    EXPECT_NE(curl_easy_perform(c), CURLE_OK);
    curl_easy_cleanup(c);
  }
}

TEST(Https, KeepsConnectionsAlive) {
  CURL* c = curl_easy_init();
  Reply a = Fetch("GET", "/api/inline", "", {}, c);
  Reply b = Fetch("GET", "/core.js", "", {}, c);
  Reply d = Fetch("POST", "/api/echo", "abc", {}, c);
  curl_easy_cleanup(c);
  // Only the first request opens a connection; the next two reuse it.
  EXPECT_EQ(a.connects, 1);
  EXPECT_EQ(b.connects, 0);
  EXPECT_EQ(d.connects, 0);
  // The query is empty, so two spaces stand before the body size 3; header and address are not
  // compared.
  EXPECT_EQ(d.body.substr(0, 17), "POST /api/echo  3");
}

// Blocking handlers on the pool must not hold the I/O threads: with both pool
// threads waiting, an inline request still gets through and releases them.
TEST(Https, BlockedPoolHandlersDoNotStallInlineRequests) {
  // Two waits fill both pool threads.
  auto w1 = std::async(std::launch::async, [] { return Fetch("GET", "/api/wait").body; });
  auto w2 = std::async(std::launch::async, [] { return Fetch("GET", "/api/wait").body; });
  {
    std::unique_lock lock(gate.mu);
    // Proceeds only once both handlers are inside their wait, so the requests below run while the
    // pool is full.
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [] { return gate.waiting == 2; }));
  }
  EXPECT_EQ(Fetch("GET", "/api/inline").status, 200);
  EXPECT_EQ(Fetch("GET", "/core.js").status, 200);
  // "2" confirms both handlers were still blocked when this inline request got through.
  EXPECT_EQ(Fetch("GET", "/api/open").body, "2");
  EXPECT_EQ(w1.get(), "opened");
  EXPECT_EQ(w2.get(), "opened");
}

// A raw TLS client, for protocol versions and connections that misbehave.
class RawConn {
 public:
  // A max_version of 0 leaves the upper version open, so the newest one is negotiated.
  explicit RawConn(int max_version = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);  // let the client offer old versions at all
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    // TLS 1.0 is the lowest version the client may offer.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{15, 0};  // a safety net only: the server should close well before
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Server().port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is recorded instead of asserted, so each test decides how to fail.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() {
    // ssl_ stays null when Handshake was never called.
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    close(fd_);
  }
  bool Handshake() {
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    bool ok = SSL_connect(ssl_) == 1;
    // Clears the thread's OpenSSL error queue so a failed handshake does not show up in later
    // calls.
    ERR_clear_error();
    return ok;
  }
  void Send(const std::string& s) { ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size())); }
  // Reads until the server closes; false when the safety net fired instead.
  bool ReadUntilClosed(std::string* out) {
    char buf[4096];
    while (true) {
      // Before any handshake the socket is read as plain TCP.
      int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
        continue;
      }
      // EAGAIN or EWOULDBLOCK means the 15 s receive timeout fired; callers zero errno first so a
      // stale value is not mistaken for it.
      bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      ERR_clear_error();
      return !timed_out;
    }
  }
  bool connected() const { return connected_; }
  const char* version() const { return SSL_get_version(ssl_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

TEST(Https, RefusesTlsBelow12) {
  for (int v : {TLS1_VERSION, TLS1_1_VERSION}) {
    RawConn c(v);
    ASSERT_TRUE(c.connected());
    // The client may offer only TLS 1.0 or 1.1, so the server has to refuse the handshake.
    EXPECT_FALSE(c.Handshake()) << "version " << v;
  }
  // The same client succeeds once it may offer TLS 1.2, so the refusal is the server's.
  RawConn ok(TLS1_2_VERSION);
  ASSERT_TRUE(ok.Handshake());
  EXPECT_STREQ(ok.version(), "TLSv1.2");
  RawConn modern;
  ASSERT_TRUE(modern.Handshake());
  EXPECT_STREQ(modern.version(), "TLSv1.3");
}

// Connections that never finish their part are closed by the server.
TEST(Https, ClosesSilentSlowAndIdleConnections) {
  std::string got;
  {
    RawConn c;  // TCP only, never a handshake
    errno = 0;
    EXPECT_TRUE(c.ReadUntilClosed(&got));
  }
  {
    RawConn c;  // a header that never ends
    ASSERT_TRUE(c.Handshake());
    // No blank line follows, so the header never ends and the server closes without answering.
    c.Send("GET /core.js HTTP/1.1\r\nHost: x\r\n");
    errno = 0;
    got.clear();
    EXPECT_TRUE(c.ReadUntilClosed(&got));
    EXPECT_EQ(got, "");
  }
  {
    // The response arrives in full, and only then does the idle timeout close the connection.
    RawConn c;  // one request, then idle on a kept-alive connection
    ASSERT_TRUE(c.Handshake());
    c.Send("GET /core.js HTTP/1.1\r\nHost: x\r\n\r\n");
    errno = 0;
    got.clear();
    EXPECT_TRUE(c.ReadUntilClosed(&got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_TRUE(got.ends_with("console.log(1);\n")) << got;
  }
}

TEST(Https, AnswersPipelinedRequestsInOrderAndHonoursClose) {
  RawConn c;
  ASSERT_TRUE(c.Handshake());
  // Both requests go out in one write; only the second asks for a close.
  c.Send("GET /api/items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /api/items/2 HTTP/1.1\r\nHost: x\r\n"
         "Connection: close\r\n\r\n");
  std::string got;
  EXPECT_TRUE(c.ReadUntilClosed(&got));
  // Body "1" is followed directly by the second status line: the answers come in order with
  // nothing in between.
  size_t first = got.find("\r\n\r\n1HTTP/1.1 200 OK\r\n");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n2")) << got;
}

// Requests the transport refuses on its own are answered, with the security
// headers, and the connection is closed.
TEST(Https, RefusesOversizedAndMalformedRequests) {
  struct Case {
    std::string name, request, status_line;
  };
  const std::vector<Case> cases = {
      {"declared body above the route's limit",
       "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kDefaultBodyLimit + 1) +
           "\r\n\r\n",
       "HTTP/1.1 413 "},
      {"declared body above an upload route's limit",
       "POST /api/upload HTTP/1.1\r\nHost: x\r\nX-Test: yes\r\nContent-Length: 300000000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"header block above 32 KiB",
       "GET /core.js HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"target above 8 KiB", "GET /" + std::string(9 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 "},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"not a request line", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
      {"no Host header", "GET /core.js HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn;
    ASSERT_TRUE(conn.Handshake());
    conn.Send(c.request);
    std::string got;
    EXPECT_TRUE(conn.ReadUntilClosed(&got));
    EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 80);
    EXPECT_NE(got.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
}

TEST(Https, ListenerErrorsAreReturned) {
  HttpsOptions opt = Server().opt;
  // The copied callback refers to the promise inside Server()'s initialiser, which no longer
  // exists.
  opt.on_listen = nullptr;
  // The running server's own port, so bind must fail with the text checked below.
  opt.listen = "127.0.0.1:" + std::to_string(Server().port);
  Status s = ListenAndServe(opt, Server().router);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "listen tcp " + opt.listen + ": bind: address already in use");

  opt.listen = "127.0.0.1:0";
  opt.cert_file = Server().dir + "/missing.pem";
  s = ListenAndServe(opt, Server().router);
  ASSERT_FALSE(s);
  // The error text must name the certificate file that is missing.
  EXPECT_NE(s.error().text.find("missing.pem"), std::string::npos) << s.error().text;
}

}  // namespace
}  // namespace panel::web

/*
 * Drives the panel executable as a black box for the API tests. A Panel gets its own temporary
 * root with six subfolders and a free loopback port, writes or reads the JSON store directly, and
 * spawns the executable as "serve" and "agent". The environment for those processes points every
 * PANEL_ folder into the root. Start waits until /api/health answers 200, and StartAgent waits
 * until the agent's socket appears. Do sends each request over HTTPS with libcurl and collects
 * status, headers and body into a Reply. The destructor stops both processes and deletes the root.
 */
#include "api_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"

extern char** environ;

namespace panel::webtest {
namespace fs = std::filesystem;

// Case-insensitive lookup of the first header with this name. A missing header and an empty value
// both give "".
std::string Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Every value of a repeated header, in arrival order, e.g. each Set-Cookie line.
std::vector<std::string> Reply::All(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  return out;
}

// Keeps the text before the first ';', e.g. "redazedivu_session=abc; Path=/" gives
// "redazedivu_session=abc"; with no ';' the whole string is returned.
std::string CookiePair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

namespace {

// Binds to port 0 on loopback so the kernel picks a free port, reads it back, then closes the
// socket, leaving the port free for serve to take.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// libcurl body callback; returning the full size tells libcurl every byte was taken, and any other
// value would abort the transfer.
size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

// Called by libcurl once per header line. It strips the CR/LF, skips status lines starting "HTTP/"
// and lines without a colon such as the blank end of the headers, and trims leading spaces off the
// value.
size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  std::string line(p, sz * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  auto colon = line.find(':');
  if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) {
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    static_cast<Reply*>(ud)->headers.emplace_back(line.substr(0, colon), v);
  }
  return sz * n;
}

}  // namespace

Panel::Panel() {
  char tmpl[] = "/tmp/panel-webapi-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place; root_ takes the resulting path.
  root_ = mkdtemp(tmpl);
  for (const char* d : {"etc", "data", "log", "run", "srv", "opt"}) fs::create_directories(Dir(d));
  port_ = freePort();
}

// Stop and StopAgent are no-ops for a process that is not running; the error_code keeps a failed
// removal from throwing in the destructor.
Panel::~Panel() {
  Stop();
  StopAgent();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::vector<std::string> Panel::env() const {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string s = *p;
    // Inherited PANEL_ variables are dropped, so the caller's environment cannot point the spawned
    // process at other folders.
    if (s.rfind("PANEL_", 0) != 0) e.push_back(s);
  }
  for (const char* d : {"etc", "data", "log", "run", "srv", "opt"}) {
    std::string up = d;
    for (auto& c : up) c = static_cast<char>(toupper(c));
    // E.g. "etc" becomes PANEL_ETC set to Dir("etc").
    e.push_back("PANEL_" + up + "=" + Dir(d));
  }
  e.push_back("PANEL_DRYRUN=1");
  // Listens on loopback only, unless listen_all_ asks for ":" plus the port, i.e. every address.
  e.push_back(std::string("PANEL_LISTEN=") + (listen_all_ ? ":" : "127.0.0.1:") + std::to_string(port_));
  e.push_back("PANEL_VENDOR_URL=" + vendor_url);
  // extra_env_ goes last, after the harness's own variables.
  e.insert(e.end(), extra_env_.begin(), extra_env_.end());
  return e;
}

pid_t Panel::spawn(const std::vector<std::string>& args, const std::string& log) const {
  std::vector<std::string> e = env();
  std::vector<char*> argv, envp;
  // A local copy, because argv needs a non-const char* and this is a const method.
  std::string exe = this->exe;
  argv.push_back(exe.data());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout and stderr are each opened on the same log in append mode, so writes from both land at
  // its end instead of overwriting each other.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start " << exe;
  // A failed start is recorded and gives -1, which the ASSERT_GT in Start and StartAgent then
  // stops on.
  return rc == 0 ? pid : -1;
}

void Panel::WriteStore(const store::Data& d) {
  std::ofstream(StorePath()) << json::MarshalIndent(d);
}

store::Data Panel::ReadStore() const {
  store::Data d;
  auto st = json::Unmarshal(readFile(StorePath()), d);
  // A parse failure is recorded with its text; d is returned in whatever state Unmarshal left it.
  EXPECT_TRUE(st) << (st ? "" : st.error().text);
  return d;
}

store::Data Panel::WithAdmin(const std::string& pw) {
  store::Data d;
  d.Schema = store::kSchema;
  // Stores a user "admin", with "admin" as the second argument, under the given password.
  auto st = d.SetPassword("admin", "admin", pw);
  EXPECT_TRUE(st);
  return d;
}

void Panel::Start() {
  serve_ = spawn({"serve"}, Dir("serve.log"));
  ASSERT_GT(serve_, 0);
  // Readiness, not timing: the first start creates the certificate.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    // WNOHANG returns the pid only once serve has exited; its log is then shown instead of waiting
    // out the timeout.
    if (waitpid(serve_, &status, WNOHANG) == serve_) {
      serve_ = -1;
      FAIL() << "serve ended early:\n" << Log();
    }
    if (Get("/api/health").status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "serve did not answer:\n" << Log();
}

void Panel::Stop() {
  // serve_ is reset to -1, so a second Stop, e.g. from the destructor, does nothing.
  if (serve_ > 0) {
    kill(serve_, SIGTERM);
    waitpid(serve_, nullptr, 0);
    serve_ = -1;
  }
}

void Panel::StartAgent() {
  agent_ = spawn({"agent"}, Dir("agent.log"));
  ASSERT_GT(agent_, 0);
  // The agent counts as ready once run/agent.sock exists, checked for about 10 s.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(Dir("run") + "/agent.sock")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "agent did not start:\n" << readFile(Dir("agent.log"));
}

void Panel::StopAgent() {
  if (agent_ > 0) {
    kill(agent_, SIGTERM);
    waitpid(agent_, nullptr, 0);
    agent_ = -1;
  }
}

std::string Panel::Log() const { return readFile(Dir("serve.log")); }

Reply Panel::Do(const Call& c) const {
  Reply r;
  CURL* h = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port_) + c.path;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Certificate checks are off, because the panel serves a certificate it made itself.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  if (c.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // A POST with an empty body still gets POSTFIELDS with size 0, so libcurl sends Content-Length:
  // 0 rather than waiting for a body.
  if (!c.body.empty() || c.method == "POST") {
    // libcurl does not copy POSTFIELDS, so c.body must stay alive until curl_easy_perform returns;
    // it does for the length of this call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  }
  curl_slist* hdrs = nullptr;
  if (c.panel_header) hdrs = curl_slist_append(hdrs, "X-Requested-With: panel");
  // An empty "Expect:" stops libcurl from sending Expect: 100-continue with large bodies, such as
  // the 1 MiB ones in the body-limit test.
  hdrs = curl_slist_append(hdrs, "Expect:");
  // JSON unless the call names its own type.
  bool typed = std::any_of(c.headers.begin(), c.headers.end(),
                           [](const std::string& x) { return strncasecmp(x.c_str(), "Content-Type:", 13) == 0; });
  // 13 is the length of "Content-Type:"; an upload that names a multipart type is sent unchanged.
  if (!c.body.empty() && !typed) hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
  for (const auto& x : c.headers) hdrs = curl_slist_append(hdrs, x.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  if (!c.cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, c.cookie.c_str());
  std::string iface = "host!" + c.source;
  if (!c.source.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  // The status is read only when the transfer succeeded; on a connection error Reply keeps its
  // initial status, which Start treats as not ready yet.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

Reply Panel::Get(const std::string& path, const std::string& cookie) const {
  Call c;
  c.path = path;
  c.cookie = cookie;
  return Do(c);
}

Reply Panel::Post(const std::string& path, const std::string& body, const std::string& cookie) const {
  Call c;
  c.method = "POST";
  c.path = path;
  c.body = body;
  c.cookie = cookie;
  return Do(c);
}

// Returns the session cookie in the form Get and Post take; if the login fails there is no
// Set-Cookie, so the result is "".
std::string Panel::Login(const std::string& user, const std::string& pw) const {
  auto r = Post("/api/login", json::Marshal(std::map<std::string, std::string>{{"user", user}, {"password", pw}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return CookiePair(r.Header("Set-Cookie"));
}

}  // namespace panel::webtest

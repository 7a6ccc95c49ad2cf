/*
 * Starts the real Serve once per suite on a thread, in dry-run mode, with run and log folders
 * under a fresh temporary directory. Test actions are registered beside the core ones, and the
 * tests talk to the agent over its unix socket. exchange sends raw bytes and reads until the agent
 * closes, which checks the wire format: one JSON request line, one JSON reply line, then close.
 * Other tests go through the client's Call, the connection cap, the socket and folder modes, crash
 * containment and logging. When run as root, forked children that switch users check the peer uid
 * test. TearDownTestSuite ends Serve by shutting its listener down.
 */
#include "agent/server.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/client.h"
#include "agent/registry.h"
#include "core/paths.h"

namespace panel::agent {
namespace {

namespace fs = std::filesystem;

// Parameters of test.add. WireProtocol expects "A" to match too and an unknown "x" to be ignored,
// while a string or a fraction for a member fails to decode.
struct addParams {
  int A = 0, B = 0;
  template <class V>
  void json(V& v) {
    v("a", A);
    v("b", B);
  }
};

// Reply of test.add; the member has the same name as its type. Note defaults to "unchanged" so the
// Call test can see whether decoding touched it. kOmitEmpty drops Note from the reply when it is
// empty.
struct sumReply {
  int sumReply = 0;
  std::string Note = "unchanged";
  template <class V>
  void json(V& v) {
    v("sum", sumReply);
    v("note", Note, json::kOmitEmpty);
  }
};

// Connects, sends raw bytes, closes the sending side and returns everything
// the agent wrote before closing.
std::string exchange(std::string_view bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = paths::Socket();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A text that matches no expected reply, so a missing agent fails the comparison rather than
    // the whole test.
    return "<connect failed>";
  }
  (void)!::write(fd, bytes.data(), bytes.size());
  ::shutdown(fd, SHUT_WR);
  // Reads until EOF. The agent closes after one reply, or without a reply, so an empty result
  // means no reply was sent.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Polls up to 1000 times, 5 ms apart. The file appears at bind, before listen, so a caller may
// still have to retry connecting, as TestModeAdmitsItsOwnUser does.
bool waitForSocket(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class AgentServer : public ::testing::Test {
 protected:
  // mkdtemp makes the folder 0700. It is opened to 0755 so that children in PeerCheck, running as
  // other users, can reach the socket below it.
  static void SetUpTestSuite() {
    std::string t = fs::temp_directory_path() / "agentsrv-XXXXXX";
    dir_ = ::mkdtemp(t.data());
    ::chmod(dir_.c_str(), 0755);
    ::setenv("PANEL_RUN", (dir_ + "/run").c_str(), 1);
    ::setenv("PANEL_LOG", (dir_ + "/log").c_str(), 1);
    ::setenv("PANEL_DRYRUN", "1", 1);
    // All actions are registered before the server thread starts, so no registration happens while
    // connections look actions up.
    RegisterCore();
    Handle("test.add", [](std::string_view p) -> Result<sumReply> {
      addParams a;
      // A decode failure is returned as is, which gives the invalid-parameter reply checked in
      // WireProtocol.
      if (auto st = Decode(p, a); !st) return std::unexpected(st.error());
      // Note is set empty so kOmitEmpty leaves it out and the reply is just the sum.
      return sumReply{a.A + a.B, ""};
    });
    Handle("test.nothing", [](std::string_view) -> Status { return {}; });
    Handle("test.fail", [](std::string_view) -> Status { return Fail("geht nicht: <kaputt>"); });
    Handle("test.denied", [](std::string_view) -> Status { return Fail(ErrorKind::Denied, "nicht erlaubt"); });
    Handle("test.gone", [](std::string_view) -> Status { return Fail(ErrorKind::NotFound, "Server nicht gefunden"); });
    Handle("test.crash", [](std::string_view) -> Status {
      std::vector<int> v;
      // at(5) on an empty vector throws std::out_of_range, which dispatch turns into an
      // internal-kind error reply.
      return v.at(5) ? Status{} : Fail("unreachable");
    });
    // A 5 MiB reply, larger than the client's read buffer, for the Call test.
    Handle("test.big", [](std::string_view) -> Result<std::string> { return std::string(5 << 20, 'x'); });
    // Serve blocks until its listener fails, so it runs on its own thread; its Status lands in
    // result_.
    server_ = std::thread([] { result_ = Serve(); });
    ASSERT_TRUE(waitForSocket(paths::Socket()));
  }
  static void TearDownTestSuite() {
    // Shutting the listener down makes accept fail, so Serve returns and its thread can be joined.
    StopServeForTest();
    server_.join();
    ::unsetenv("PANEL_DRYRUN");
    fs::remove_all(dir_);
  }
  static std::string dir_;
  static std::thread server_;
  static Status result_;
};
std::string AgentServer::dir_;
std::thread AgentServer::server_;
Status AgentServer::result_;

TEST_F(AgentServer, WireProtocol) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"{\"action\":\"ping\"}\n", "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n"},
      {"{\"action\":\"ping\",\"params\":[1,2]}\n", "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n"},
      {"{\"action\":\"ping\"}", ""},  // no newline: no reply
      {"", ""},
      {"not json\n", "{\"ok\":false,\"error\":\"ungültige Anfrage\"}\n"},
      {"{\"action\":7}\n", "{\"ok\":false,\"error\":\"ungültige Anfrage\"}\n"},
      {"{\"action\":\"nope\"}\n", "{\"ok\":false,\"error\":\"unbekannte Aktion: nope\"}\n"},
      {"{\"action\":\"PING\"}\n", "{\"ok\":false,\"error\":\"unbekannte Aktion: PING\"}\n"},
      {"{\"ACTION\":\"test.add\",\"Params\":{\"A\":2,\"b\":3,\"x\":1}}\n", "{\"ok\":true,\"data\":{\"sum\":5}}\n"},
      {"{\"action\":\"test.add\",\"params\":{\"a\":\"2\"}}\n", "{\"ok\":false,\"error\":\"ungültige Parameter\"}\n"},
      {"{\"action\":\"test.add\",\"params\":{\"a\":1.5}}\n", "{\"ok\":false,\"error\":\"ungültige Parameter\"}\n"},
      {"{\"action\":\"test.nothing\"}\n", "{\"ok\":true,\"data\":null}\n"},
      {"{\"action\":\"test.fail\"}\n", "{\"ok\":false,\"error\":\"geht nicht: \\u003ckaputt\\u003e\"}\n"},
      {"{\"action\":\"test.denied\"}\n", "{\"ok\":false,\"error\":\"nicht erlaubt\",\"kind\":\"denied\"}\n"},
      {"{\"action\":\"ping\"}\n{\"action\":\"nope\"}\n", "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.reply) << c.request;
}

// Connections that send nothing hold their threads; past the cap a further
// one is answered at once with a clear error, and a place freed is usable.
TEST_F(AgentServer, ConnectionsPastTheCapAreRefusedAtOnce) {
  // Connects without sending anything. Each such connection holds a serving thread in readLine
  // until its deadline.
  auto connectIdle = [] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = paths::Socket();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  std::vector<int> idle;
  // 64 idle connections fill kMaxConnections.
  for (int i = 0; i < 64; ++i) idle.push_back(connectIdle());
  const std::string busy =
      "{\"ok\":false,\"error\":\"der Agent ist ausgelastet – bitte gleich noch einmal versuchen\",\"kind\":"
      "\"unavailable\"}\n";
  std::string got;
  // Retried because an idle connection counts only once the agent has accepted it; until then a
  // ping may still be served.
  for (int i = 0; i < 200 && got != busy; ++i) {
    got = exchange("{\"action\":\"ping\"}\n");
    if (got != busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the idle ones still arrive
  }
  EXPECT_EQ(got, busy);
  ::close(idle.back());
  // Closing one idle connection ends its readLine, and the place is freed once that thread
  // finishes, so the ping is polled.
  idle.pop_back();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = exchange("{\"action\":\"ping\"}\n") == "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
  // Closing the idle connections frees their threads for the tests that follow.
  for (int fd : idle) ::close(fd);
}

TEST_F(AgentServer, CrashIsContainedAndFailuresAreLogged) {
  ::testing::internal::CaptureStderr();
  std::string crash = exchange("{\"action\":\"test.crash\"}\n");
  std::string fail = exchange("{\"action\":\"test.fail\"}\n");
  // An unknown action is answered but not logged; dispatch logs only failures returned or thrown
  // by a handler.
  exchange("{\"action\":\"nope\"}\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(crash.starts_with("{\"ok\":false,\"error\":\"interner Fehler: ")) << crash;
  EXPECT_TRUE(crash.ends_with(",\"kind\":\"internal\"}\n")) << crash;
  EXPECT_NE(log.find("test.crash: Fehler: interner Fehler: "), std::string::npos) << log;
  EXPECT_NE(log.find("test.fail: Fehler: geht nicht: <kaputt>\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("nope"), std::string::npos) << log;
  // The agent survives the crash and still answers.
  EXPECT_EQ(exchange("{\"action\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n");
}

// Checks the modes Serve produces: the socket 0660 (umask during bind, then fchmodat), run 0755
// and log/jobs 0750.
TEST_F(AgentServer, SocketFile) {
  struct stat st{};
  ASSERT_EQ(::lstat(paths::Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat((dir_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/log/jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(AgentServer, Call) {
  sumReply s;
  ASSERT_TRUE(Call("test.add", addParams{4, 5}, s));
  EXPECT_EQ(s.sumReply, 9);
  EXPECT_EQ(s.Note, "unchanged");  // absent key leaves the member

  sumReply keep{1, "keep"};
  ASSERT_TRUE(Call("test.nothing", NoParams{}, keep));  // data null: target unchanged
  EXPECT_EQ(keep.sumReply, 1);
  EXPECT_EQ(keep.Note, "keep");

  auto st = Call("test.fail");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "geht nicht: <kaputt>");
  // Invalid is the default kind: dispatch leaves kind out of the reply, and the client reads that
  // as Invalid.
  EXPECT_EQ(st.error().kind, ErrorKind::Invalid);
  st = Call("gibt.es.nicht");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "unbekannte Aktion: gibt.es.nicht");
  // The kind travels with the text; the web panel picks its status from it.
  for (auto [action, kind] : {std::pair{"test.gone", ErrorKind::NotFound}, std::pair{"test.denied", ErrorKind::Denied},
                              std::pair{"test.crash", ErrorKind::Internal}}) {
    // Each of these kinds is sent explicitly and must come back unchanged.
    st = Call(action);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, kind) << action;
  }
  // A reply whose data does not fit the target is a broken peer.
  std::vector<int> wrong;
  // ping's data is an object and cannot decode into a vector; the client reports this as
  // Unavailable.
  st = Call("ping", NoParams{}, wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Unavailable);

  json::Raw raw;
  ASSERT_TRUE(Call("ping", NoParams{}, raw));
  // json::Raw receives the data bytes exactly as sent.
  EXPECT_EQ(raw.text, "{\"version\":\"0.10.2\"}");

  std::string big;
  ASSERT_TRUE(Call("test.big", NoParams{}, big));  // longer than the read buffer
  EXPECT_EQ(big.size(), size_t(5) << 20);
}

// Sixty-four calls at once, as many as kMaxConnections. Each thread expects i + 1, so a wrong or
// failed reply counts as a failure.
TEST_F(AgentServer, CallFromManyThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; ++i)
    ts.emplace_back([&, i] {
      sumReply s;
      if (!Call("test.add", addParams{i, 1}, s) || s.sumReply != i + 1) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
}

// Points PANEL_RUN at an empty folder, so there is no socket. The variable is restored before any
// assertion can end the test.
TEST(AgentClient, UnreachableAgent) {
  std::string t = fs::temp_directory_path() / "noagent-XXXXXX";
  std::string dir = ::mkdtemp(t.data());
  const char* old = std::getenv("PANEL_RUN");
  std::string saved = old ? old : "";
  ::setenv("PANEL_RUN", dir.c_str(), 1);
  auto st = Call("ping");
  if (old) ::setenv("PANEL_RUN", saved.c_str(), 1);
  else ::unsetenv("PANEL_RUN");
  fs::remove_all(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Agent nicht erreichbar – läuft der Dienst redazedivu-agent?");
  EXPECT_EQ(st.error().kind, ErrorKind::Unavailable);
}

// ---- peers with real user ids (needs root to switch users) ----------------

constexpr uid_t kUserA = 64990, kUserB = 64991;

// In a child running as uid: connects, sends a ping and reports through the
// exit status: 0 = reply received, 1 = connection closed without a byte,
// 2 = could not connect, 3 = other.
int pingAs(uid_t uid, const std::string& socket) {
  // The child reports only through its exit status; _exit skips the parent's atexit handlers and
  // buffers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // setgroups drops root's supplementary groups first. The gid is changed before the uid, since
    // after setuid the child may no longer change it.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const char req[] = "{\"action\":\"ping\"}\n";
    ::signal(SIGPIPE, SIG_IGN);
    // A refused peer may already be cut off while writing.
    if (::write(fd, req, sizeof req - 1) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 1 : 3);
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // Closing with our request unread resets the connection: still no byte.
    ::_exit(n == 1 ? 0 : (n == 0 || errno == ECONNRESET) ? 1 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 4 when the child did not exit normally, for instance when a signal killed it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
}

TEST_F(AgentServer, PeerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // Open the file itself so that the peer check, not the file mode, decides.
  ASSERT_EQ(::chmod(paths::Socket().c_str(), 0666), 0);
  ::testing::internal::CaptureStderr();
  int other = pingAs(kUserA, paths::Socket());
  std::string log = ::testing::internal::GetCapturedStderr();
  ::chmod(paths::Socket().c_str(), 0660);
  // Exit 1: the agent accepted the connection, then closed it without a byte after logging the
  // refused uid.
  EXPECT_EQ(other, 1) << "a stranger must get no reply byte";
  EXPECT_NE(log.find("Verbindung abgelehnt (uid 64990)"), std::string::npos) << log;
  // Root is always in the allowed set, so it gets a reply.
  EXPECT_EQ(pingAs(0, paths::Socket()), 0);
  // Back at 0660, the file mode alone keeps kUserA out, and connect fails (2).
  EXPECT_EQ(pingAs(kUserA, paths::Socket()), 2) << "0660 root socket must not admit others";
}

// The agent itself started by an ordinary user: refused without test mode; in
// test mode it admits that user (and root) but nobody else.
TEST(AgentAsUser, TestModeAdmitsItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  std::string t = fs::temp_directory_path() / "agentuser-XXXXXX";
  std::string dir = ::mkdtemp(t.data());
  ::chmod(dir.c_str(), 0777);
  // The folder was opened to 0777 so the agent, running as kUserB, can create run and log inside
  // it.
  std::string sock = dir + "/run/agent.sock";

  // Forks a child that becomes kUserB and runs Serve. Serve returns only with an error, whose text
  // the child writes to the pipe before exiting.
  auto startAs = [&](bool test_mode, int* out_pipe) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUserB) != 0 || ::setuid(kUserB) != 0) ::_exit(3);
      ::setenv("PANEL_RUN", (dir + "/run").c_str(), 1);
      ::setenv("PANEL_LOG", (dir + "/log").c_str(), 1);
      if (test_mode) ::setenv("PANEL_DRYRUN", "1", 1);
      else ::unsetenv("PANEL_DRYRUN");
      auto st = Serve();
      std::string text = st ? "" : st.error().text;
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(1);
    }
    ::close(fds[1]);
    *out_pipe = fds[0];
    return pid;
  };
  auto readAll = [](int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return s;
  };

  int errfd;
  // Without test mode, Serve refuses at once for a non-root user, and the pipe carries that
  // refusal.
  pid_t pid = startAs(false, &errfd);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(readAll(errfd), "der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)");

  pid = startAs(true, &errfd);
  // The socket file appears at bind, before listen, hence the connect retries below.
  ASSERT_TRUE(waitForSocket(sock));
  int own = 2;
  for (int i = 0; i < 500 && own == 2; ++i) {  // until the agent listens
    own = pingAs(kUserB, sock);
    if (own == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(own, 0);
  ::chmod(sock.c_str(), 0666);  // (as root) let the stranger reach the peer check
  EXPECT_EQ(pingAs(0, sock), 0);
  // In test mode the allowed set is root and the agent's own uid. kUserA passes the opened file
  // mode but is refused by the peer check.
  EXPECT_EQ(pingAs(kUserA, sock), 1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(errfd);
  // The agent was killed, so its socket stays behind and is removed with the folder.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace panel::agent

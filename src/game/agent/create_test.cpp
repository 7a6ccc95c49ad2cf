/*
 * Tests for creating game servers. The pure helpers (setProperty, the title, the default
 * properties and the EULA text) are called directly. portFree runs against real loopback sockets.
 * createAction is tested for its refusals, and createServer runs in test mode and for real on a
 * FakeMachine. In the real run only the catalogue and the jar download touch the network and disk,
 * so fixtures must make a real folder for the download.
 */
#include "game/agent/create.h"

#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/machine.h"
#include "core/paths.h"
#include "game/agent/crashwatch.h"
#include "game/agent/spec.h"
#include "support/fake_catalogue.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeMachine;
using testing::ProgReply;
using testing::ScopedEnv;
using testing::TempDir;
using lineList = std::vector<std::string>;

// setProperty always keys on "server-port" with value "25570". Each case name states the rule its
// input checks against the expected text.
TEST(SetProperty, Cases) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"crlf becomes lf, line replaced", "# x\r\nserver-port=25565\r\nmotd=A\r\n", "# x\nserver-port=25570\nmotd=A\n"},
      {"missing key appended after one line feed", "motd=A\n\n\n", "motd=A\nserver-port=25570\n"},
      {"missing key in a file without final line feed", "motd=A", "motd=A\nserver-port=25570\n"},
      {"key twice, both replaced", "server-port=1\nmotd=A\nserver-port=2\n",
       "server-port=25570\nmotd=A\nserver-port=25570\n"},
      {"comment line does not match", "#server-port=1\n", "#server-port=1\nserver-port=25570\n"},
      {"spaces around the key still match", "  server-port  = 7\n", "server-port=25570\n"},
      {"prefix of another key does not match", "server-port-extra=1\n", "server-port-extra=1\nserver-port=25570\n"},
      {"leading line feeds removed", "\n\nserver-port=1\n", "server-port=25570\n"},
      {"empty file", "", "server-port=25570\n"},
  };
  // The case name is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(setProperty(c.in, "server-port", "25570"), c.want) << c.name;
  }
}

TEST(CreateTexts, TitleMotdAndEula) {
  EXPECT_EQ(createTitle("Survival"), "Gameserver \u201eSurvival\u201c installieren");
  EXPECT_EQ(defaultProperties(25570, "A\\B \\n"),
            "# erstellt von Velmora Zuva\nserver-port=25570\nmotd=AB n\nmax-players=20\nonline-mode=true\n"
            "enable-rcon=false\nview-distance=10\n");
  std::string eula = eulaText();
  ASSERT_TRUE(eula.starts_with("# EULA akzeptiert im Panel am "));
  ASSERT_TRUE(eula.ends_with("\neula=true\n"));
  // 30 is the length of "# EULA akzeptiert im Panel am ", so the substring is the time stamp up to
  // the first line feed.
  std::string stamp = eula.substr(30, eula.find('\n') - 30);
  EXPECT_TRUE(Time::Parse(stamp).has_value()) << stamp;
  // eulaText formats Time::Unix of the whole seconds, so the stamp must carry no fraction.
  EXPECT_EQ(stamp.find('.'), std::string::npos) << "seconds only: " << stamp;
}

// A listening socket on 127.0.0.1 with a port below the kernel's ephemeral
// range, so that once it is closed no outgoing connection of a test running
// in parallel can take the port as its local one.
// Like the usual server libraries, the listener allows address reuse.
int listenLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr int kFirst = 20000, kCount = 12000;  // 20000-31999
  // The start is spread by process ID, so parallel test processes try different ports first. For
  // example, pid 12345 gives 12345 % 12000 = 345, and the first port tried is 20345.
  int start = static_cast<int>(::getpid() % kCount);
  bool bound = false;
  for (int i = 0; i < kCount && !bound; i++) {
    // The modulo wraps the search. With start 11999, i = 0 tries 31999 and i = 1 tries 20000, so
    // all 12000 ports are tried once.
    a.sin_port = htons(static_cast<uint16_t>(kFirst + (start + i) % kCount));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  EXPECT_TRUE(bound) << "no free port in 20000-31999";
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST(PortFree, TcpListenerTakenUdpAndRecentConnectionFree) {
  int port = 0;
  int l = listenLoopback(SOCK_STREAM, &port);
  // portFree binds on all addresses, and that bind clashes with this loopback-only listener.
  EXPECT_FALSE(portFree(port)) << "a TCP listener on one address blocks the port";

  // After a connection, the side that closed first keeps the port in
  // TIME_WAIT; a new listener with SO_REUSEADDR may still take it.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ::close(s);
  ::close(l);
  char b;
  (void)::read(c, &b, 1);
  ::close(c);
  // canListen sets SO_REUSEADDR, and that lets its bind succeed over the TIME_WAIT entry.
  EXPECT_TRUE(portFree(port)) << "a port left in TIME_WAIT is free";

  int u = listenLoopback(SOCK_DGRAM, &port);
  // portFree only opens stream sockets, so a UDP socket on the port does not count.
  EXPECT_TRUE(portFree(port)) << "UDP is not tested";
  ::close(u);
}

Spec goodSpec(const std::string& id, int64_t port) {
  Spec s;
  s.ID = id;
  s.Name = "  Survival ";
  s.Game = "paper";
  s.Version = "latest";
  s.RAM = 1024;
  s.Port = port;
  s.EULA = true;
  return s;
}

TEST(CreateAction, ErrorsBeforeTheJobInOrder) {
  ScopedEnv srv("PANEL_SRV", "/srv/t");
  FakeMachine m;
  int port = 0;
  int l = listenLoopback(SOCK_STREAM, &port);
  if (port < 1024) GTEST_SKIP() << "ephemeral port below 1024";

  auto err = [&m](std::string_view params) {
    auto r = createAction(m, false, params);
    return r ? std::string("job started") : r.error().text;
  };
  // The expected errors follow the order createAction checks them in: decoding, validation, the
  // existing directory, then the taken port.
  EXPECT_EQ(err("{not json"), "ungültige Parameter");
  Spec bad = goodSpec("ABCDEF", port);
  bad.EULA = false;
  // The spec is wrong twice, an upper-case ID and no EULA, and the ID error is the one reported.
  EXPECT_EQ(err(json::Marshal(bad)), "ungültige Server-ID");
  m.SetDir("/srv/t/servers/3fa91c", 0750);
  EXPECT_EQ(err(json::Marshal(goodSpec("3fa91c", port))), "Server-ID existiert bereits") << "before the port test";
  // Listener l is still open here, so the real portFree call finds the port taken.
  EXPECT_EQ(err(json::Marshal(goodSpec("3fa91d", port))), fmt::format("Port {} ist schon belegt", port));
  ::close(l);
  for (const auto& c : m.Calls()) EXPECT_TRUE(c.query) << c.CommandLine() << ": nothing but queries before the job";
}

TEST(CreateAction, PanelAndSSHPortsAreRefused) {
  struct {
    int64_t port;
    std::string want;
  } cases[] = {
      {9443, "Port 9443 gehört dem Panel und kann nicht für einen Gameserver genutzt werden"},
      {2222, "Port 2222 ist der SSH-Port und kann nicht für einen Gameserver genutzt werden"},
      {25565, ""},
  };
  for (const auto& c : cases) {
    // The port number is compared as a string against the panel port, so "9443" matches 9443.
    auto st = checkReservedPort(c.port, "9443", 2222);
    EXPECT_EQ(st ? "" : st.error().text, c.want) << c.port;
  }
  // In test mode too, with the port from PANEL_LISTEN and sshd's own answer.
  ScopedEnv dry("PANEL_DRYRUN", "1");
  ScopedEnv listen("PANEL_LISTEN", ":28000");
  FakeMachine m;
  m.On("sshd", [](const lineList&) { return ProgReply{"port 2200\nlistenaddress 0.0.0.0:2200\n"}; });
  // Test mode skips portFree but still refuses both reserved ports. Here 28000 is the panel's port
  // and 2200 is the port from sshd's answer.
  for (int64_t port : {28000, 2200}) {
    auto r = createAction(m, true, json::Marshal(goodSpec("3fa91e", port)));
    ASSERT_FALSE(r) << port;
    EXPECT_NE(r.error().text.find("kann nicht für einen Gameserver genutzt werden"), std::string::npos);
  }
}

// Collects a job's log.
struct logWriter : panel::agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

TEST(CreateServer, TestModeLogInOrder) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  Spec s = goodSpec("3fa91c", 25570);
  ASSERT_TRUE(validate(s));
  FakeMachine m;
  logWriter w;
  auto r = createServer(m, true, s, w);
  ASSERT_TRUE(r) << r.error().text << "\n" << w.text;
  // SampleDownload turns "latest" into a fixed version in test mode.
  EXPECT_EQ(r->Version, "1.21.10") << "the version chosen, never latest";
  // Each expected piece is searched from the previous match, so the log must hold them in this
  // order.
  size_t at = 0;
  for (const char* want : {"Paper 1.21.10 wird installiert\n", "$ id -u gs_3fa91c\n", "[test] lade ",
                           "$ chown -R gs_3fa91c:gs_3fa91c ", "$ systemctl daemon-reload\n",
                           "$ systemctl enable --now redazedivu-gs-3fa91c.service\n",
                           "Server gestartet. Der erste Start erzeugt die Welt und dauert 1\u20132 Minuten.\n"}) {
    size_t p = w.text.find(want, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << want << "\n" << w.text;
    at = p;
  }
  // testCreate shows only the id lookup and never adds a user or opens the firewall.
  EXPECT_EQ(w.text.find("useradd"), std::string::npos);
  EXPECT_EQ(w.text.find("ufw"), std::string::npos);
  EXPECT_TRUE(m.Calls().empty()) << "test mode runs nothing";
  EXPECT_TRUE(m.Writes().empty()) << "test mode writes nothing";
  EXPECT_FALSE(m.Exists(t.path() + "/servers")) << "test mode makes no directory";
}

TEST(CreateServer, TestModeImageStepLogsOnly) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  ScopedEnv vendor("PANEL_VENDOR_URL", "http://127.0.0.1:9/");
  Spec s = goodSpec("3fa91c", 25570);
  // The ID and the 64-character checksum are only shaped to pass validate.
  s.ImageID = "0123456789abcdef";
  s.ImageSHA = std::string(64, 'a');
  ASSERT_TRUE(validate(s));
  FakeMachine m;
  logWriter w;
  ASSERT_TRUE(createServer(m, true, s, w)) << w.text;
  size_t at = 0;
  // The image download URL is built from PANEL_VENDOR_URL followed by images/<id>/download.
  for (const char* want : {"$ id -u gs_3fa91c\n", "Image wird geladen \u2026\n",
                           "[test] lade http://127.0.0.1:9/images/0123456789abcdef/download\n",
                           "[test] Image entpackt\n", "[test] lade ", "$ chown "}) {
    size_t p = w.text.find(want, at);
    ASSERT_NE(p, std::string::npos) << "missing or out of order: " << want << "\n" << w.text;
    // Moving one past the match keeps two pieces from matching at the same place.
    at = p + 1;
  }
  EXPECT_TRUE(m.Calls().empty());
}

// This is the output the fake java gives for -version, which the job reads as Java 21.
const ProgReply kJava21{"openjdk version \"21.0.5\" 2024-10-15\n"};

// The creation job outside test mode on the in-memory machine: the catalogue
// and the download are real (on loopback), so the download lands in a real
// folder; everything else the job does goes through the machine.
class CreateJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(validate(spec_));
    // Mode 0750 gives others no execute bit, so makeServerDir has to add group and other execute.
    m.SetDir(root_ + "/servers", 0750);  // as a too strict administrator left it
    // fetchFile writes the jar to the real filesystem and not through FakeMachine, so the folder
    // must exist on disk.
    fs::create_directories(d_);          // where the download is written
  }
  testing::FakeCatalogue cat_;
  TempDir t_;
  const std::string root_ = t_.path() + "/srv";
  const std::string d_ = root_ + "/servers/3fa91c";
  ScopedEnv srv_{"PANEL_SRV", root_};
  ScopedEnv opt_{"PANEL_OPT", t_.path() + "/opt"};
  ScopedEnv paper_{"PANEL_PAPER_URL", cat_.base()};
  // With PATH limited to /usr/bin, the Java found is /usr/bin/java, and that path appears in the
  // error and in the unit file.
  ScopedEnv path_{"PATH", "/usr/bin"};
  Spec spec_ = goodSpec("3fa91c", 25570);
  FakeMachine m;
  logWriter w;
};

TEST_F(CreateJob, TooOldJavaRefusedBeforeAnythingIsCreated) {
  m.Program("java", {"openjdk version \"17.0.13\" 2024-10-15\n"});
  auto r = createServer(m, false, spec_, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Paper 1.21.10 braucht Java 21, gefunden wurde Java 17 (/usr/bin/java). Java 21 lässt sich im Panel "
            "unter \u201eJava\u201c installieren oder beim Erstellen gleich mit.");
  // The Java check comes before the user lookup, so a refused Java leaves nothing behind.
  EXPECT_EQ(m.CommandLines(), (lineList{"/usr/bin/java -version"})) << "no user looked up or made";
  EXPECT_FALSE(m.Exists(d_));
}

TEST_F(CreateJob, FailedUseraddEndsJobBeforeAnyDirectory) {
  m.Program("java", kJava21);
  // A non-zero exit from id means the user is missing, so useradd is run next.
  m.Program("id", {"id: no such user", 1});
  m.Program("useradd", {"useradd: cannot lock /etc/passwd", 1});
  auto r = createServer(m, false, spec_, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "useradd: useradd: cannot lock /etc/passwd");
  EXPECT_EQ(m.CommandLines(), (lineList{"/usr/bin/java -version", "id -u gs_3fa91c",
                                     "useradd --system --user-group --no-create-home --home-dir " + d_ +
                                         " --shell /usr/sbin/nologin gs_3fa91c"}));
  EXPECT_FALSE(m.Exists(d_));
}

TEST_F(CreateJob, StepsBeforeAFailureStayDone) {
  m.Program("java", kJava21);
  m.Program("id");
  m.Program("chown", {"chown: invalid user", 1});
  auto r = createServer(m, false, spec_, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "chown: chown: invalid user");
  // The download finished and its checksum was checked before chown failed.
  EXPECT_NE(w.text.find("MB geladen, Pr\u00fcfsumme ok\n"), std::string::npos) << w.text;
  EXPECT_TRUE(fs::is_regular_file(d_ + "/server.jar"));

  // Nothing is rolled back. The server directory is 0750, its parents stay
  // traversable so that the game user can reach it.
  EXPECT_EQ(m.Mode(d_), 0750u);
  // 0750 | S_IXGRP | S_IXOTH = 0750 | 010 | 001 = 0751.
  EXPECT_EQ(m.Mode(root_ + "/servers"), 0751u);
  EXPECT_EQ(m.Mode(root_), 0755u);
  EXPECT_TRUE(m.File(d_ + "/server.properties")->starts_with("# erstellt von Velmora Zuva\n"));
  EXPECT_EQ(m.Mode(d_ + "/eula.txt"), 0640u);
  // Only eula.txt and server.properties go through the machine before chown. Unit files come
  // later, and the jar is written directly.
  EXPECT_EQ(m.Writes(), (lineList{d_ + "/eula.txt", d_ + "/server.properties"}));
}

TEST_F(CreateJob, WholeRunWithFirewall) {
  // With a 1 ms watch, watchStart asks for the status once or a few times and returns.
  setStartWatchForTest(std::chrono::milliseconds(1));
  m.Program("java", kJava21);
  m.Program("id");
  m.Program("chown");
  m.Program("/usr/sbin/ufw", {"Status: active"});
  // Only "show" answers with a running state, so serverStatus finds no crash and the job ends with
  // the success message.
  m.On("systemctl", [](const std::vector<std::string>& args) {
    return args[0] == "show" ? ProgReply{"ActiveState=active\nSubState=running\n"} : ProgReply{};
  });
  auto r = createServer(m, false, spec_, w);
  // This is reset before the ASSERT, so a failure cannot leave the short watch set for later
  // tests.
  setStartWatchForTest({});
  ASSERT_TRUE(r) << r.error().text << "\n" << w.text;
  // The crash cause is empty and does not appear in the JSON, which holds only the version.
  EXPECT_EQ(json::Marshal(*r), R"({"version":"1.21.10"})");
  auto lines = m.CommandLines();
  ASSERT_GE(lines.size(), 9u);
  // Only the first nine calls are fixed, because the number of systemctl show calls depends on
  // timing.
  lines.resize(9);  // the start watch asks systemctl show once or more
  EXPECT_EQ(lines, (lineList{"/usr/bin/java -version", "id -u gs_3fa91c", "chown -R gs_3fa91c:gs_3fa91c " + d_,
                          "systemctl daemon-reload", "systemctl enable --now redazedivu-gs-3fa91c.service",
                          "ufw status", "ufw allow 25570/tcp", "ufw allow 25570/udp",
                          "systemctl show redazedivu-gs-3fa91c.service -p ActiveState -p SubState -p Result -p "
                          "ExecMainCode -p ExecMainStatus -p MemoryCurrent -p ActiveEnterTimestamp "
                          "-p ExecMainExitTimestamp -p NRestarts --timestamp=unix"}));
  EXPECT_EQ(m.Writes(), (lineList{d_ + "/eula.txt", d_ + "/server.properties",
                               "/etc/systemd/system/redazedivu-gs-3fa91c.socket",
                               "/etc/systemd/system/redazedivu-gs-3fa91c.service",
                               "/etc/systemd/system/redazedivu-gs-3fa91c.service.d/crashloop.conf"}));
  EXPECT_EQ(m.Mode("/etc/systemd/system/redazedivu-gs-3fa91c.service"), 0644u);
  // No limit was stored on the fake machine, so crashLimit gives the default 3 failures in 5
  // minutes.
  EXPECT_EQ(m.File("/etc/systemd/system/redazedivu-gs-3fa91c.service.d/crashloop.conf"), dropInText({3, 5}));
  // The Java chosen by fitJava goes into ExecStart through makeUnitData.
  EXPECT_NE(m.File("/etc/systemd/system/redazedivu-gs-3fa91c.service")->find("ExecStart=/usr/bin/java "),
            std::string::npos);
  EXPECT_NE(w.text.find("Java: /usr/bin/java\n"), std::string::npos) << w.text;
  EXPECT_TRUE(w.text.ends_with("Server gestartet. Der erste Start erzeugt die Welt und dauert 1\u20132 Minuten.\n"))
      << w.text;
}

}  // namespace
}  // namespace panel::game::agent

// The built executable's `agent` subcommand as a separate process, talking
// through its real socket: as root outside test mode the programs really run
// (fake programs on PATH record them); in test mode nothing runs; an ordinary
// user without test mode is refused.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/client.h"
#include "agent/jobs.h"
#include "support/fakeprog.h"

namespace panel::agent {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct IdParams {
  std::string ID;
  template <class V>
  void json(V& v) {
    v("id", ID);
  }
};

struct OnParams {
  bool On = false;
  template <class V>
  void json(V& v) {
    v("on", On);
  }
};

// Runs the built executable as a child process; the destructor stops it unless Wait already reaped
// it.
class AgentProcess {
 public:
  // Starts `redazedivu agent` with its directories below dir; uid -1 keeps root.
  AgentProcess(const std::string& dir, bool test_mode, uid_t uid = static_cast<uid_t>(-1)) : dir_(dir) {
    // The folder is opened to everyone so an agent started under another uid can still create its
    // folders below it.
    fs::create_directories(dir + "/etc");
    ::chmod(dir.c_str(), 0777);
    log_ = dir + "/agent.stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's standard error goes to a file that Stderr reads back after the fact.
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(fd, 2);
      // Groups and gid are dropped before the uid, since after setuid the process may no longer
      // change them; the uid doubles as gid, and exit 99 marks a failed drop.
      if (uid != static_cast<uid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
        ::_exit(99);
      ::setenv("PANEL_ETC", (dir + "/etc").c_str(), 1);
      ::setenv("PANEL_RUN", (dir + "/run").c_str(), 1);
      ::setenv("PANEL_LOG", (dir + "/log").c_str(), 1);
      if (test_mode) ::setenv("PANEL_DRYRUN", "1", 1);
      else ::unsetenv("PANEL_DRYRUN");
      ::execl(PANEL_EXE, PANEL_EXE, "agent", nullptr);
      ::_exit(98);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // PANEL_RUN is set in the test process too, so the client finds the same socket; polls up to
  // 1000 times 10 ms, about 10 s.
  bool WaitReady() {
    ::setenv("PANEL_RUN", (dir_ + "/run").c_str(), 1);
    for (int i = 0; i < 1000; ++i) {
      if (Call("ping")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    // -1 when the agent ended by a signal instead of exiting.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Stderr() const { return readFile(log_); }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class AgentExe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing owners and dropping to another uid need root.
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root";
    std::string t = fs::temp_directory_path() / "agentexe-XXXXXX";
    // mkdtemp fills in the XXXXXX in place inside t's buffer.
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Polls until the job leaves "running", for at most about 10 s; on a call error or timeout the
  // failure is recorded and the last state returned.
  static Job waitJob(const std::string& id) {
    Job j;
    for (int i = 0; i < 1000; ++i) {
      if (auto st = Call("job.get", IdParams{id}, j); !st) {
        ADD_FAILURE() << st.error().text;
        return j;
      }
      if (j.Status != "running") return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job did not end";
    return j;
  }
  std::string startFirewallOff() {
    JobStarted js;
    // fw.enable with on false runs "ufw disable", as the first test's log shows.
    auto st = Call("fw.enable", OnParams{false}, js);
    EXPECT_TRUE(st) << (st ? "" : st.error().text);
    return js.Job;
  }
  std::string dir_;
};

TEST_F(AgentExe, OutsideTestModeProgramsRunAndFailuresReachTheJob) {
  testing::FakeProgs fake;  // the agent inherits PATH: the fakes alone
  fake.Add("ufw", {.out = "Firewall stopped and disabled on system startup\n"});
  AgentProcess agent(dir_, false);
  ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();

  std::string id = startFirewallOff();
  Job j = waitJob(id);
  EXPECT_EQ(j.Status, "done");
  EXPECT_EQ(j.Log, "$ ufw disable\nFirewall stopped and disabled on system startup\n\nFertig.\n");
  EXPECT_EQ(readFile(dir_ + "/log/jobs/" + id + ".log"), j.Log);
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].argv, (std::vector<std::string>{"ufw", "disable"}));

  // Seven output lines in all; the expected error keeps the last six joined by " | ", so "1" is
  // left out.
  fake.Add("ufw", {.out = "1\n2\n3\n4\n", .err = "5\n6\nERROR: problem\n", .status = 1});
  j = waitJob(startFirewallOff());
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.Error, "ufw: 2 | 3 | 4 | 5 | 6 | ERROR: problem");
  EXPECT_TRUE(j.Log.ends_with("\nFEHLER: ufw: 2 | 3 | 4 | 5 | 6 | ERROR: problem\n")) << j.Log;
  EXPECT_NE(agent.Stderr().find("Velmora Zuva-Agent 0.10.2 lauscht auf " + dir_ + "/run/agent.sock"),
            std::string::npos);
}

TEST_F(AgentExe, TestModeRunsNothing) {
  testing::FakeProgs fake;
  fake.Add("ufw");
  AgentProcess agent(dir_, true);
  ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();
  Job j = waitJob(startFirewallOff());
  EXPECT_EQ(j.Status, "done");
  EXPECT_TRUE(fake.Calls().empty());
  std::string log = agent.Stderr();
  EXPECT_NE(log.find("TESTMODUS: Systembefehle werden nur angezeigt, nicht ausgeführt"), std::string::npos) << log;
}

TEST_F(AgentExe, OrdinaryUserNeedsTestMode) {
  // An unprivileged uid without test mode: the agent must exit with status 1.
  AgentProcess agent(dir_, false, 64992);
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_NE(agent.Stderr().find("Fehler: der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)"),
            std::string::npos)
      << agent.Stderr();
}

// Folders that someone else could write into: the run-time folder stops the
// start, the job-log folder keeps job logs in memory only.
TEST_F(AgentExe, RefusesFoldersThatOthersCanWrite) {
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"run folder writable by others", 0, 0777, "/run ist für Gruppe oder andere beschreibbar (Modus 0777)"},
      {"run folder of another user", 65534, 0755, "/run gehört nicht uid 0 (sondern uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/run");
    fs::create_directories(dir_ + "/run");
    // Needs root to hand the folder to uid 0 or 65534.
    ASSERT_EQ(::chown((dir_ + "/run").c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod((dir_ + "/run").c_str(), c.mode), 0);
    AgentProcess agent(dir_, true);
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_NE(agent.Stderr().find("Fehler: " + dir_ + c.error), std::string::npos) << agent.Stderr();
    EXPECT_FALSE(fs::exists(dir_ + "/run/agent.sock"));
  }

  fs::remove_all(dir_ + "/run");
  fs::create_directories(dir_ + "/log/jobs");
  // Group-writable job-log folder: the agent still starts but keeps job logs only in memory, so no
  // log file appears.
  ASSERT_EQ(::chmod((dir_ + "/log/jobs").c_str(), 0770), 0);
  AgentProcess agent(dir_, true);
  ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("Job-Protokolle nur im Speicher: " + dir_ +
                                "/log/jobs ist für Gruppe oder andere beschreibbar (Modus 0770)"),
            std::string::npos)
      << agent.Stderr();
  std::string id = startFirewallOff();
  EXPECT_EQ(waitJob(id).Status, "done");
  EXPECT_FALSE(fs::exists(dir_ + "/log/jobs/" + id + ".log"));
  // The socket itself: root and mode 0660, with no window of a wider mode.
  struct stat st{};
  ASSERT_EQ(::lstat((dir_ + "/run/agent.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
}

// Sends bytes to the agent's socket (stopping when the agent stops taking
// them) and returns everything it answers before it closes.
std::string rawCall(const std::string& sock, const std::string& bytes) {
  // Talks to the socket directly, bypassing the client's own limits on request size.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  for (size_t off = 0; off < bytes.size();) {
    // Sends in pieces of at most 1 MiB; MSG_NOSIGNAL turns an agent that stops reading into an
    // error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + off, std::min<size_t>(bytes.size() - off, 1 << 20), MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

long vmSizeKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // VmSize is given in kB; stol skips the spaces after the colon. -1 when the line is absent.
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// A request line past the agent's limit, and one that the agent cannot find
// memory for, each end their own connection and nothing else.
TEST_F(AgentExe, HugeRequestLinesAndAllocationFailuresEndOnlyTheirConnection) {
  AgentProcess agent(dir_, true);
  ASSERT_TRUE(agent.WaitReady()) << agent.Stderr();
  const std::string sock = dir_ + "/run/agent.sock";

  // 64 MiB plus one byte is past the agent's line limit; an empty answer means the connection was
  // closed without a reply.
  EXPECT_EQ(rawCall(sock, std::string((64 << 20) + 1, 'x')), "");
  EXPECT_EQ(rawCall(sock, "{\"action\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n");

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit and the address sanitizer do not go together";
#else
  // With little address space to spare, a 60 MiB line (below the limit) cannot
  // be held, parsed and copied: that connection fails, the agent stays.
  long vm = vmSizeKiB(agent.pid());
  ASSERT_GT(vm, 0);
  // Current size plus 48 MiB, converted from KiB to bytes: with a VmSize of 100000 KiB the limit
  // is 149152 KiB, too little headroom for a 60 MiB line held, parsed and copied.
  rlimit lim{static_cast<rlim_t>(vm + (48 << 10)) << 10, static_cast<rlim_t>(vm + (48 << 10)) << 10};
  ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_AS, &lim, nullptr), 0);
  std::string line = "{\"action\":\"ping\",\"params\":\"" + std::string(60 << 20, 'a') + "\"}\n";
  EXPECT_EQ(rawCall(sock, line), "");
  EXPECT_EQ(rawCall(sock, "{\"action\":\"ping\"}\n"), "{\"ok\":true,\"data\":{\"version\":\"0.10.2\"}}\n");
  // A normal call through the client still works afterwards, so the agent itself survived.
  EXPECT_TRUE(Call("ping")) << agent.Stderr();
#endif
}

}  // namespace
}  // namespace panel::agent

// The built executable's `agent` subcommand as a separate process, talking
// through its real socket: as root outside test mode the programs really run
// (fake programs on PATH record them); in test mode nothing runs; an ordinary
// user without test mode is refused.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

class AgentProcess {
 public:
  // Starts `redazedivu agent` with its directories below dir; uid -1 keeps root.
  AgentProcess(const std::string& dir, bool test_mode, uid_t uid = static_cast<uid_t>(-1)) : dir_(dir) {
    fs::create_directories(dir + "/etc");
    ::chmod(dir.c_str(), 0777);
    log_ = dir + "/agent.stderr";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(fd, 2);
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
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Stderr() const { return readFile(log_); }

 private:
  std::string dir_, log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class AgentExe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the agent runs as root";
    std::string t = fs::temp_directory_path() / "agentexe-XXXXXX";
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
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
  AgentProcess agent(dir_, false, 64992);
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_NE(agent.Stderr().find("Fehler: der Agent muss als root laufen (oder PANEL_DRYRUN=1 zum Testen)"),
            std::string::npos)
      << agent.Stderr();
}

}  // namespace
}  // namespace panel::agent

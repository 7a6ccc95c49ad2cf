/*
 * Checks that RealMachine and the in-memory FakeMachine answer alike, and also tests LookPath, the
 * fake's call recording and the Host override. MachineContract runs twice on a bool parameter:
 * true uses a RealMachine inside a fresh temporary folder, false a FakeMachine rooted at an
 * invented path, so every expectation must hold on both. Where one side needs its own setup, such
 * as a FIFO, a link or a child process, the test branches on whether the machine is a FakeMachine
 * and builds the same state either way.
 */
#include "agent/machine.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::agent {
namespace {

using panel::testing::FakeMachine;
using panel::testing::ProgReply;
using panel::testing::ScopedEnv;
using panel::testing::TempDir;

// The same steps on the real machine (in a temporary folder) and on the fake:
// the fake must answer as the real one does, or tests on it prove nothing.
class MachineContract : public ::testing::TestWithParam<bool> {
 protected:
  // True selects the real machine. root_ is the only path prefix the steps use, so they stay
  // inside the temporary folder or the fake's tree.
  void SetUp() override {
    if (GetParam()) {
      m_ = std::make_unique<RealMachine>();
      root_ = dir_.path();
    } else {
      m_ = std::make_unique<FakeMachine>();
      root_ = "/srv/t";
    }
  }
  // Created for both parameters; in the fake case the temporary folder simply stays empty.
  TempDir dir_{"machine"};
  std::unique_ptr<Machine> m_;
  std::string root_;
};

TEST_P(MachineContract, FilesAndFolders) {
  Machine& m = *m_;
  auto missing = m.ReadFile(root_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(m.Stat(root_ + "/nope").error().kind, ErrorKind::NotFound);

  // The file sits below two folders that do not yet exist, so the first WriteFile must create a
  // and a/b. The second write replaces the content, and size 4 is the length of the second
  // content.
  const std::string f = root_ + "/a/b/f.conf";
  ASSERT_TRUE(m.WriteFile(f, "eins", 0600));
  ASSERT_TRUE(m.WriteFile(f, "zwei", 0600));
  EXPECT_EQ(m.ReadFile(f).value(), "zwei");
  auto fi = m.Stat(f);
  ASSERT_TRUE(fi);
  EXPECT_TRUE(fi->regular);
  EXPECT_EQ(fi->mode, 0600u);
  EXPECT_EQ(fi->size, 4u);
  EXPECT_TRUE(m.Stat(root_ + "/a/b")->dir);
  EXPECT_EQ(m.ListDir(root_ + "/a/b").value(), std::vector<std::string>{"f.conf"});
  // A cap of 3 against a 4-byte file exercises the read of one byte past the cap in ReadFile.
  EXPECT_FALSE(m.ReadFile(f, 3)) << "longer than the cap";

  ASSERT_TRUE(m.Rename(f, root_ + "/a/g"));
  // ListDir sorts, so the folder b and the renamed file g come back in that order.
  EXPECT_EQ(m.ListDir(root_ + "/a").value(), (std::vector<std::string>{"b", "g"}));
  ASSERT_TRUE(m.Remove(root_ + "/a/g"));
  ASSERT_TRUE(m.Remove(root_ + "/a/g")) << "a missing file is no error";
  EXPECT_FALSE(m.Remove(root_ + "/a")) << "a folder with something in it stays";

  ASSERT_TRUE(m.MkdirAll(root_ + "/c/d", 0750));
  // MkdirAll on an existing folder succeeds but keeps its 0750, not the 0700 asked for.
  ASSERT_TRUE(m.MkdirAll(root_ + "/c/d", 0700));
  EXPECT_EQ(m.Stat(root_ + "/c/d")->mode, 0750u) << "an existing folder keeps its mode";
  EXPECT_FALSE(m.WriteFile(root_ + "/c/d", "x", 0644)) << "a folder is not replaced by a file";
  ASSERT_TRUE(m.WriteFile(root_ + "/c/file", "x", 0644));
  EXPECT_FALSE(m.MkdirAll(root_ + "/c/file", 0755));

  ASSERT_TRUE(m.Chmod(root_ + "/c/d", 0711));
  EXPECT_EQ(m.Stat(root_ + "/c/d")->mode, 0711u);
  ASSERT_TRUE(m.Chmod(root_ + "/c/file", 0600));
  EXPECT_EQ(m.Stat(root_ + "/c/file")->mode, 0600u);
  EXPECT_EQ(m.Chmod(root_ + "/nope", 0755).error().kind, ErrorKind::NotFound);

  // This expects root_ itself to hold no link, since RealPath resolves every link.
  EXPECT_EQ(m.RealPath(root_ + "/c/file").value(), root_ + "/c/file");
  EXPECT_EQ(m.RealPath(root_ + "/nope").error().kind, ErrorKind::NotFound);
  // Builds a nested tree under c, so RemoveAll must delete a folder with contents, leaving only a
  // in root_.
  ASSERT_TRUE(m.WriteFile(root_ + "/c/d/e/f", "x", 0644));
  ASSERT_TRUE(m.RemoveAll(root_ + "/c"));
  EXPECT_EQ(m.Stat(root_ + "/c").error().kind, ErrorKind::NotFound);
  EXPECT_EQ(m.ListDir(root_).value(), std::vector<std::string>{"a"});
  ASSERT_TRUE(m.RemoveAll(root_ + "/c")) << "a missing path is no error";
}

TEST_P(MachineContract, ProgramFailuresAreWordedAlike) {
  Machine& m = *m_;
  if (auto* fake = dynamic_cast<FakeMachine*>(m_.get())) {
    // The fake picks its reply by the last argument, which sh -c takes as $0; the real shell gets
    // the same argument, so both sides see identical calls.
    fake->On("/bin/sh", [](const std::vector<std::string>& args) {
      return args.back() == "quiet" ? ProgReply{"", 3} : ProgReply{"eins\nzwei\n", 1};
    });
  }
  auto r = m.Run(nullptr, {}, "/bin/sh", {"-c", "printf 'eins\\nzwei\\n'; exit 1", "loud"});
  ASSERT_FALSE(r);
  // The output lines are joined with ' | '. With no output at all, the exit status takes their
  // place in the text.
  EXPECT_EQ(r.error().text, "/bin/sh: eins | zwei");
  r = m.Run(nullptr, {}, "/bin/sh", {"-c", "exit 3", "quiet"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "/bin/sh: exit status 3");
  r = m.Run(nullptr, {}, "gibt-es-nicht-xyz", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "gibt-es-nicht-xyz: exec: \"gibt-es-nicht-xyz\": executable file not found in $PATH");
  std::string out = "stale";
  // Unlike Run, Query leaves the program name out of its error and still fills out with the
  // trimmed output, replacing the earlier content.
  auto q = m.Query(std::chrono::seconds(5), "/bin/sh", {"-c", "printf 'eins\\nzwei\\n'; exit 1", "loud"}, &out);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().text, "exit status 1");
  EXPECT_EQ(out, "eins\nzwei");
}

// Reading a head, following links, refusing what is no regular file, and
// signals: on the real machine a FIFO and a child process of this test.
TEST_P(MachineContract, HeadsLinksAndSignals) {
  Machine& m = *m_;
  auto* fake = dynamic_cast<FakeMachine*>(m_.get());
  const std::string f = root_ + "/f.txt", link = root_ + "/l", fifo = root_ + "/fifo";
  ASSERT_TRUE(m.WriteFile(f, "0123456789", 0644));
  if (fake) {
    fake->SetLink(link, "f.txt");
    fake->SetSpecial(fifo);
  } else {
    ASSERT_EQ(::symlink("f.txt", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  EXPECT_EQ(m.ReadHead(f, 4).value(), "0123");
  EXPECT_EQ(m.ReadHead(f, 100).value(), "0123456789");
  EXPECT_EQ(m.ReadHead(link, 100).value(), "0123456789") << "links are followed";
  EXPECT_EQ(m.ReadHead(root_ + "/nope", 10).error().kind, ErrorKind::NotFound);
  // On the real side the FIFO has no writer. O_NONBLOCK lets the open return, then fstat refuses
  // the FIFO, so the call ends at once with this exact text.
  EXPECT_EQ(m.ReadHead(fifo, 10).error().text, "read " + fifo + ": keine reguläre Datei") << "never waits";
  EXPECT_FALSE(m.ReadHead(root_, 10)) << "a folder";

  EXPECT_EQ(m.ReadLink(link).value(), "f.txt");
  EXPECT_TRUE(m.Stat(link)->link);
  EXPECT_FALSE(m.ReadLink(f)) << "not a link";
  EXPECT_EQ(m.ReadLink(root_ + "/nope").error().kind, ErrorKind::NotFound);

  // The fake knows a process by its folder under /proc. The real side forks a child that sleeps in
  // pause until a signal ends it.
  int pid = 0;
  if (fake) {
    pid = 4242;
    fake->SetDir("/proc/4242");
  } else {
    pid = ::fork();
    // The child leaves through _exit, so it runs none of the parent's exit handlers or test
    // teardown.
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  EXPECT_TRUE(m.Signal(pid, SIGTERM));
  if (fake) {
    EXPECT_EQ(fake->Signals(), (std::vector<std::pair<int, int>>{{4242, SIGTERM}}));
  } else {
    int status = 0;
    // waitpid reaps the child and shows it was ended by SIGTERM, not by a normal exit.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  // The test relies on no process using this large pid, so kill fails with ESRCH, which maps to
  // NotFound with the bare system text.
  auto gone = m.Signal(0x7ffffff0, SIGTERM);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(gone.error().text, "No such process");
}

// Names the two instances Real and Fake instead of 1 and 0.
INSTANTIATE_TEST_SUITE_P(RealAndFake, MachineContract, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Real" : "Fake"; });

// Only absolute entries of PATH are searched; a relative one (".", "" or
// "bin") would make the root agent run whatever sits in its working folder.
TEST(LookPath, AbsoluteEntriesOnly) {
  TempDir dir{"lookpath"};
  // Puts an executable tool in both abs and rel, then a plain file without the execute bit in abs.
  for (const char* sub : {"abs", "rel"}) {
    std::string d = dir / sub;
    ::mkdir(d.c_str(), 0755);
    std::ofstream(d + "/tool") << "#!/bin/sh\n";
    ::chmod((d + "/tool").c_str(), 0755);
  }
  std::ofstream(dir / "abs/plain") << "x";  // no execute bit
  std::string cwd = std::filesystem::current_path();
  // Moving into the temporary folder makes rel and . point at real tools, so any search of
  // relative entries would find them.
  std::filesystem::current_path(dir.path());
  RealMachine m;
  {
    // PATH holds rel, an empty entry, . and the absolute abs. Only abs counts, so tool resolves
    // there and plain, lacking the execute bit, is not found.
    ScopedEnv path("PATH", "rel::.:" + (dir / "abs"));
    EXPECT_EQ(m.LookPath("tool").value(), dir / "abs/tool");
    EXPECT_FALSE(m.LookPath("plain"));
    EXPECT_EQ(m.LookPath(dir / "rel/tool").value(), dir / "rel/tool") << "a name with a slash is used as given";
  }
  {
    // With only relative and empty entries, nothing may be found.
    ScopedEnv path("PATH", "rel:.:");
    auto r = m.LookPath("tool");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "exec: \"tool\": executable file not found in $PATH");
  }
  std::filesystem::current_path(cwd);
}

// The fake records what was run and written, and writes the job log the way
// the runner does.
TEST(FakeMachine, RecordsCallsAndWrites) {
  FakeMachine m;
  // Two scripted replies for systemctl: exit 3 first, then exit 0; later calls repeat the last
  // one.
  m.ProgramSequence("systemctl", {{"inactive\n", 3}, {"active\n", 0}});
  struct : Writer {
    std::string text;
    void Write(std::string_view b) override { text += b; }
  } log;
  EXPECT_FALSE(m.Run(&log, {}, "systemctl", {"is-active", "x"}));
  EXPECT_EQ(m.Run(&log, {"A=1"}, "systemctl", {"is-active", "x"}).value(), "active");
  EXPECT_EQ(m.Run(&log, {}, "systemctl", {"start", "x"}).value(), "active") << "the last reply repeats";
  ASSERT_TRUE(m.WriteFile("/etc/x.conf", "a=1\n", 0644));
  EXPECT_EQ(m.CommandLines(),
            (std::vector<std::string>{"systemctl is-active x", "systemctl is-active x", "systemctl start x"}));
  EXPECT_EQ(m.Calls()[1].env, std::vector<std::string>{"A=1"});
  // The log gets a $ line before each run and then the raw output with its newline, while the
  // returned value is trimmed.
  EXPECT_EQ(log.text,
            "$ systemctl is-active x\ninactive\n$ systemctl is-active x\nactive\n$ systemctl start x\nactive\n");
  EXPECT_EQ(m.Writes(), std::vector<std::string>{"/etc/x.conf"});
  EXPECT_EQ(m.File("/etc/x.conf"), "a=1\n");
  EXPECT_EQ(m.LookPath("systemctl").value(), "/usr/bin/systemctl");
  m.SetFile("/proc/loadavg", "0.10 0.20 0.30 1/100 42\n");
  EXPECT_EQ(m.ReadProc("loadavg").value(), "0.10 0.20 0.30 1/100 42\n");
}

TEST(Host, ScopedOverride) {
  FakeMachine fake;
  // Without an override Host() returns the process-wide real machine; the guard swaps it only
  // inside its scope.
  Machine* real = &Host();
  {
    ScopedHost guard(fake);
    EXPECT_EQ(&Host(), &fake);
  }
  EXPECT_EQ(&Host(), real);
}

}  // namespace
}  // namespace panel::agent

#include "game/agent/logfollow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "game/agent/records.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;

// followLog on a real folder, its events read from the other end of a
// socket pair as the panel reads them.
class LogFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "logs");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    panel_ = sv[0];
    agent_ = sv[1];
  }
  void TearDown() override {
    if (panel_ >= 0) ::close(panel_);
    if (runner_.joinable()) runner_.join();
    ::close(agent_);
  }
  void Start(bool test = false) {
    runner_ = std::thread([this, test] { followLog(dir_.path(), agent_, test); });
  }
  void Append(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / ("logs/" + name), std::ios::app) << text << std::flush;
  }
  // The next event, or a failure after two seconds.
  LogEvent Next() {
    LogEvent e;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        EXPECT_TRUE(json::Unmarshal(buf_.substr(0, nl), e));
        buf_.erase(0, nl + 1);
        return e;
      }
      pollfd p{panel_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        ADD_FAILURE() << "no event";
        e.Text = "<none>";
        return e;
      }
      char c[65536];
      ssize_t r = ::recv(panel_, c, sizeof c, 0);
      if (r <= 0) {
        ADD_FAILURE() << "stream ended";
        e.Text = "<ended>";
        return e;
      }
      buf_.append(c, static_cast<size_t>(r));
    }
  }
  // The text of events until it holds want (events may split a burst).
  std::string Until(const std::string& want) {
    std::string all;
    while (all.find(want) == std::string::npos) {
      LogEvent e = Next();
      if (e.Text == "<none>" || e.Text == "<ended>") break;
      all += (all.empty() ? "" : "\n") + e.Text;
    }
    return all;
  }

  panel::testing::TempDir dir_{"follow"};
  int panel_ = -1, agent_ = -1;
  std::thread runner_;
  std::string buf_;
};

TEST_F(LogFollowTest, TailThenNewLinesAndHeldPartialLine) {
  std::string old;
  for (int i = 0; i < 400; ++i) old += "alt " + std::to_string(i) + "\r\n";
  Append("latest.log", old + "halb");
  Start();
  LogEvent first = Next();
  EXPECT_TRUE(first.Reset);
  EXPECT_EQ(first.Text.substr(0, 6), "alt 10");  // the last 300 lines, no CR
  EXPECT_EQ(first.Text.substr(first.Text.size() - 7), "alt 399");
  Append("latest.log", "e Zeile\nneu\n");
  LogEvent next = Next();
  EXPECT_FALSE(next.Reset);
  EXPECT_EQ(next.Text, "halbe Zeile\nneu");
}

TEST_F(LogFollowTest, FollowsRotationAndTruncation) {
  Append("latest.log", "eins\n");
  Start();
  EXPECT_EQ(Next().Text, "eins");
  Append("latest.log", "zwei\n");
  EXPECT_EQ(Next().Text, "zwei");
  // as the server rotates: the old file renamed, a new one begun
  Append("latest.log", "drei\n");
  fs::rename(dir_ / "logs/latest.log", dir_ / "logs/2026-01-01-1.log");
  Append("latest.log", "vier\n");
  EXPECT_EQ(Until("vier"), "drei\nvier");
  Append("latest.log", "fünf\n");
  EXPECT_EQ(Next().Text, "fünf");
  ::truncate((dir_ / "logs/latest.log").c_str(), 0);
  Append("latest.log", "sechs\n");
  EXPECT_EQ(Until("sechs"), "sechs");
}

TEST_F(LogFollowTest, LinksAndHardLinksAreNotRead) {
  std::ofstream(dir_ / "secret") << "geheim\n";
  fs::create_symlink(dir_ / "secret", dir_ / "logs/latest.log");
  Start();
  LogEvent first = Next();
  EXPECT_TRUE(first.Reset);
  EXPECT_EQ(first.Text, "");
  fs::remove(dir_ / "logs/latest.log");
  fs::create_hard_link(dir_ / "secret", dir_ / "logs/latest.log");
  Append("latest.log", "mehr\n");
  // nothing comes: the file has a second name
  pollfd p{panel_, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1500), 0);
}

TEST_F(LogFollowTest, LogMadeLaterAndPeerClosingEndsTheFollow) {
  fs::remove(dir_ / "logs");
  Start(/*test=*/true);
  LogEvent first = Next();
  EXPECT_TRUE(first.Reset);
  EXPECT_NE(first.Text.find("Starting minecraft server"), std::string::npos);  // sample lines in test mode
  fs::create_directories(dir_ / "logs");
  Append("latest.log", "da\n");
  EXPECT_EQ(Until("da"), "da");
  ::close(panel_);
  panel_ = -1;
  runner_.join();  // returns once the peer is gone
}

}  // namespace
}  // namespace panel::game::agent

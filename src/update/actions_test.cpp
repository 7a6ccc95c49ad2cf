// The agent's update actions: the file-name rule, the unit they start, and
// the tail of the update log.
#include "update/actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fake_machine.h"
#include "update/install.h"

namespace panel::update {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary folder that serves as both the data and the log folder, so
// packages are looked up in dir_/updates and the log is dir_/update.log.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "update_actions.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("PANEL_DATA", dir_.c_str(), 1);
    ::setenv("PANEL_LOG", dir_.c_str(), 1);
    fs::create_directories(dir_ / "updates");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (const char* v : {"PANEL_DATA", "PANEL_LOG"}) ::unsetenv(v);
  }
  fs::path dir_;
};

TEST_F(ActionsTest, UpdateChecksTheNameAndTheFile) {
  // 120 characters plus .zip is the longest accepted name. The file is written so that this name
  // also passes the existence check.
  std::string longest(120, 'a');
  std::ofstream(dir_ / "updates" / (longest + ".zip")) << "pk";
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"({"file":"a/b.zip"})", "ungültiger Dateiname"},
      {R"({"file":"../updates/x.zip"})", "ungültiger Dateiname"},
      {R"({"file":")" + std::string(121, 'a') + R"(.zip"})", "ungültiger Dateiname"},
      {R"({"file":".zip"})", "ungültiger Dateiname"},
      {R"({"file":"x.ZIP"})", "ungültiger Dateiname"},
      {R"({"file":"x y.zip"})", "ungültiger Dateiname"},
      {R"({"file":7})", "ungültige Parameter"},
      {R"({"file":"missing.zip"})", "Update-Datei nicht gefunden"},
  };
  testing::FakeMachine m;
  m.Program("systemd-run");
  // Every case is refused before anything runs: names and parameters are checked first, then a
  // valid name that has no file.
  for (const auto& c : cases) {
    auto r = panelUpdate(m, false, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().text, c.want) << c.params;
  }
  EXPECT_TRUE(m.Calls().empty());
  const std::string params = R"({"file":")" + longest + R"(.zip"})";
  auto r = panelUpdate(m, true, params);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->Unit.starts_with("redazedivu-update-")) << r->Unit;
  // The 18-character prefix is cut off, and the rest must parse as a number above 1700000000.
  EXPECT_GT(std::stoll(r->Unit.substr(18)), 1700000000);
  EXPECT_TRUE(m.Calls().empty()) << "test mode only logs";

  // Outside test mode exactly one command line is recorded. It carries the returned unit name,
  // with both output streams appended to the update log.
  r = panelUpdate(m, false, params);
  ASSERT_TRUE(r) << r.error().text;
  const std::string log = (dir_ / "update.log").string();
  EXPECT_EQ(m.CommandLines(),
            (std::vector<std::string>{"systemd-run --unit=" + r->Unit + " --collect --property=StandardOutput=append:" +
                                      log + " --property=StandardError=append:" + log + " " + InstalledExecutable() +
                                      " update " + (dir_ / "updates" / (longest + ".zip")).string()}));
}

TEST_F(ActionsTest, LogHandsOutTheLastBytes) {
  EXPECT_EQ(panelUpdateLog().Log, "");
  std::string log;
  // The text holds multibyte letters and is cut to 50000 bytes. The tail is the last kLogTail =
  // 20000 bytes, so it starts at 50000 - 20000 = 30000, even if that falls inside a letter.
  for (int i = 0; log.size() < 50000; ++i) log += "2025-03-05 14:07:12  Zeile " + std::to_string(i) + " äöü\n";
  log.resize(50000);
  std::ofstream(dir_ / "update.log") << log;
  EXPECT_EQ(panelUpdateLog().Log, log.substr(30000));
  // A file shorter than the tail, 12 bytes here, is handed out whole.
  fs::resize_file(dir_ / "update.log", 12);
  EXPECT_EQ(panelUpdateLog().Log, log.substr(0, 12));
}

}  // namespace
}  // namespace panel::update

/*
 * Tests LoadEnvFile on files in the temporary directory: line parsing, which value wins over the
 * existing environment, the stop at an overlong line, and, as root only, the owner and mode
 * checks. The PANEL_T_ variables stay set in the test process afterwards.
 */
#include "core/envfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace panel {
namespace {

TEST(EnvFile, AppliesLinesWithoutOverridingTheEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / "envfile_test";
  std::filesystem::create_directories(dir);
  auto path = (dir / "panel.env").string();
  // Spaces around name and value and double quotes are trimmed, while single quotes are kept. Only
  // the first '=' splits, and a line without '=' is skipped. Of two lines for one name the first
  // wins, because the second finds it already set.
  std::ofstream(path) << "# PANEL_T_COMMENT=1\n"
                         "  PANEL_T_LISTEN = \"127.0.0.1:9000\"  \n"
                         "no equals sign\n"
                         "PANEL_T_TWO=a=b\n"
                         "PANEL_T_KEEP=file\n"
                         "PANEL_T_FIRST=one\n"
                         "PANEL_T_FIRST=two\n"
                         "PANEL_T_EMPTY=fromfile\n"
                         "PANEL_T_SQ='x'\n";
  ::setenv("PANEL_T_KEEP", "env", 1);
  ::setenv("PANEL_T_EMPTY", "", 1);
  LoadEnvFile(path);
  EXPECT_STREQ(std::getenv("PANEL_T_LISTEN"), "127.0.0.1:9000");
  EXPECT_STREQ(std::getenv("PANEL_T_TWO"), "a=b");
  EXPECT_STREQ(std::getenv("PANEL_T_KEEP"), "env");
  EXPECT_STREQ(std::getenv("PANEL_T_FIRST"), "one");
  EXPECT_STREQ(std::getenv("PANEL_T_EMPTY"), "fromfile");
  EXPECT_STREQ(std::getenv("PANEL_T_SQ"), "'x'");
  EXPECT_EQ(std::getenv("PANEL_T_COMMENT"), nullptr);
  LoadEnvFile((dir / "missing.env").string());  // no effect, no error
  std::filesystem::remove_all(dir);
}

TEST(EnvFile, StopsAtAnOverlongLine) {
  auto path = (std::filesystem::temp_directory_path() / "envfile_long.env").string();
  // 70000 bytes exceed the 64 KiB line bound, so loading stops there and the later line is not
  // applied either.
  std::ofstream(path) << "PANEL_T_BEFORE=1\nPANEL_T_LONG=" << std::string(70000, 'x')
                      << "\nPANEL_T_AFTER=1\n";
  LoadEnvFile(path);
  EXPECT_STREQ(std::getenv("PANEL_T_BEFORE"), "1");
  EXPECT_EQ(std::getenv("PANEL_T_LONG"), nullptr);
  EXPECT_EQ(std::getenv("PANEL_T_AFTER"), nullptr);
  std::filesystem::remove(path);
}

// As root, a file that someone else could have written is not applied.
TEST(EnvFile, AsRootOnlyAFileOfRootThatNobodyElseMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto path = (std::filesystem::temp_directory_path() / "envfile_owner.env").string();
  struct Case {
    uid_t uid;
    mode_t mode;
    bool applied;
  };
  // Root-owned files at 0644 and 0600 are read; another owner, or write access for group (0664) or
  // others (0646), skips the file.
  const Case cases[] = {{0, 0644, true}, {0, 0600, true}, {65534, 0644, false}, {0, 0664, false}, {0, 0646, false}};
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    std::ofstream(path) << "PANEL_T_OWNER=set\n";
    ASSERT_EQ(::chown(path.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ::unsetenv("PANEL_T_OWNER");
    // The reason for a skip goes to stderr, captured to check that exactly the skipped cases log
    // it.
    testing::internal::CaptureStderr();
    LoadEnvFile(path);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::getenv("PANEL_T_OWNER") != nullptr, c.applied) << c.uid << " " << c.mode;
    EXPECT_EQ(log.find(path + " wird nicht gelesen: ") != std::string::npos, !c.applied) << log;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace panel

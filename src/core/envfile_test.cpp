#include "core/envfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace panel {
namespace {

TEST(EnvFile, AppliesLinesWithoutOverridingTheEnvironment) {
  auto dir = std::filesystem::temp_directory_path() / "envfile_test";
  std::filesystem::create_directories(dir);
  auto path = (dir / "panel.env").string();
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
  std::ofstream(path) << "PANEL_T_BEFORE=1\nPANEL_T_LONG=" << std::string(70000, 'x')
                      << "\nPANEL_T_AFTER=1\n";
  LoadEnvFile(path);
  EXPECT_STREQ(std::getenv("PANEL_T_BEFORE"), "1");
  EXPECT_EQ(std::getenv("PANEL_T_LONG"), nullptr);
  EXPECT_EQ(std::getenv("PANEL_T_AFTER"), nullptr);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace panel

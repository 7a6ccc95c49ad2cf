/*
 * Tests the Java checks in three parts. First the version-to-runtime table of requiredJava, then
 * parsing of "java -version" output, then javaMajor running programs on a fake machine that
 * records each command line.
 */
#include "game/agent/java.h"

#include <gtest/gtest.h>

#include "support/fake_machine.h"

namespace panel::game::agent {
namespace {

// The cases include the boundaries: 1.20.4 needs 17 and 1.20.5 needs 21. "26.1" falls under the
// later numbering scheme and needs 21. Snapshot names such as "25w14a", "latest" or "1.x" give 0
// unless the catalogue states a version, which always wins.
TEST(Java, RequiredVersion) {
  struct {
    const char* version;
    int stated, want;
  } cases[] = {
      {"1.21.10", 0, 21}, {"1.20.5", 0, 21}, {"1.20.6", 0, 21}, {"1.20.4", 0, 17}, {"1.20", 0, 17},
      {"1.18", 0, 17},    {"1.17.1", 0, 16}, {"1.16.5", 0, 8},  {"1.8.9", 0, 8},   {"26.1", 0, 21},
      {"25w14a", 0, 0},   {"25w14a", 0, 0},  {"latest", 0, 0},  {"1.21.10", 25, 25}, {"25w14a", 21, 21},
      {"1.x", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(requiredJava(c.version, c.stated), c.want) << c.version << " " << c.stated;
}

// A line printed before the version (JAVA_TOOL_OPTIONS) does not stop the search. Empty quotes
// give 0.
TEST(Java, VersionOutput) {
  struct {
    const char* out;
    int want;
  } cases[] = {
      {"openjdk version \"17.0.13\" 2024-10-15\nOpenJDK Runtime Environment", 17},
      {"java version \"1.8.0_392\"\nJava(TM) SE Runtime", 8},
      {"openjdk version \"21\" 2023-09-19", 21},
      {"Picked up JAVA_TOOL_OPTIONS: -Xmx1g\nopenjdk version \"21.0.5\" 2024-10-15", 21},
      {"bash: java: command not found", 0},
      {"openjdk version \"\"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJavaVersion(c.out), c.want) << c.out;
}

// One runtime prints a version, one fails with status 1 and no version, and one prints no version
// but exits cleanly. With no version, a failed run gives the run's error; a clean run gives the
// "nennt keine Version" error. A path that is not registered must also fail.
TEST(Java, MajorOfARuntime) {
  testing::FakeMachine m;
  m.Program("/opt/j17/bin/java", {"openjdk version \"17.0.13\" 2024-10-15\n"});
  m.Program("/opt/broken/bin/java", {"Error: could not open `lib/jvm.cfg'", 1});
  m.Program("/opt/odd/bin/java", {"hello"});
  EXPECT_EQ(javaMajor(m, "/opt/j17/bin/java").value(), 17);
  EXPECT_EQ(javaMajor(m, "/opt/broken/bin/java").error().text, "exit status 1");
  EXPECT_EQ(javaMajor(m, "/opt/odd/bin/java").error().text, "/opt/odd/bin/java -version nennt keine Version");
  EXPECT_FALSE(javaMajor(m, "/opt/none/bin/java"));
  // The first recorded command shows the runtime is called directly with only "-version".
  EXPECT_EQ(m.CommandLines()[0], "/opt/j17/bin/java -version");
}

}  // namespace
}  // namespace panel::game::agent

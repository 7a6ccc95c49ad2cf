/*
 * Tests the settings actions, first against the rules for single keys and then against a real
 * server folder under a temporary PANEL_SRV. The first test runs checkSetting over a table of
 * pairs and also sends a removal through applySettings. The second writes a properties file, reads
 * and changes it through the two actions, then swaps the file for a symbolic link, a hard link, a
 * FIFO and an oversized file, and expects each to be refused. The third runs both actions in test
 * mode and expects nothing on disk.
 */
#include "game/agent/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/json.h"
#include "support/fake_machine.h"
#include "game/agent/userfile.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

using panel::testing::ScopedEnv;
using panel::testing::TempDir;

// Each case states the result checkSetting should give; the table covers typed keys (booleans,
// word lists, number ranges, level names), free keys, malformed keys and the three panel-owned
// ones.
TEST(Settings, RulesOfTheCommonKeys) {
  struct Case {
    std::string key, value;
    bool ok;
  } cases[] = {
      {"pvp", "true", true},
      {"pvp", "ja", false},
      {"white-list", "False", false},
      {"difficulty", "hard", true},
      {"difficulty", "3", false},
      {"gamemode", "spectator", true},
      {"gamemode", "god", false},
      {"max-players", "1000", true},
      {"max-players", "0", false},
      {"max-players", "20x", false},
      {"view-distance", "2", false},
      {"simulation-distance", "32", true},
      {"spawn-protection", "0", true},
      {"spawn-protection", "-1", false},
      {"level-name", "Neue Welt_2", true},
      {"level-name", "../etc", false},
      {"level-name", ".hidden", false},
      {"level-name", "", false},
      {"level-seed", "", true},
      {"level-seed", "-123456789", true},
      {"motd", "Zeile eins\nZeile zwei §a", true},
      {"motd", "a\nb\nc", false},
      {"motd", "a\rb", false},
      {"custom-key", "irgendwas: mit = Zeichen", true},
      {"custom-key", "zwei\nZeilen", false},
      {"custom-key", std::string(4097, 'x'), false},
      {"", "x", false},
      {" lead", "x", false},
      {"ctl\x01", "x", false},
      {"server-port", "25565", false},
      {"rcon.port", "25575", false},
      {"query.port", "25565", false},
  };
  for (const auto& c : cases) {
    // The streamed key=value names the failing pair, since the cases carry no name of their own.
    EXPECT_EQ(checkSetting(c.key, c.value).has_value(), c.ok) << c.key << "=" << c.value;
  }
  EXPECT_EQ(checkSetting("server-port", "1").error().text,
            "server-port wird vom Panel verwaltet und kann hier nicht geändert werden");
  // The fields are ID, Set and Remove, so this change only removes query.port; removing a
  // panel-owned key must be refused just as setting one is.
  SettingsChange rm{"3fa91c", {}, {"query.port"}};
  EXPECT_FALSE(applySettings(std::string("query.port=1\n"), rm));
}

// The file on a real folder: changed keys written, every other byte kept,
// permissions kept, nothing read through a planted link or FIFO.
TEST(Settings, ReadAndWriteOnTheServerFolder) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  const std::string dir = t / "servers/3fa91c";
  std::filesystem::create_directories(dir);
  const std::string props = "#Minecraft server properties\r\nmotd=Gr\\u00fc\\u00dfe\r\nserver-port=25570\r\nfoo=bar";
  ASSERT_TRUE(WriteFileAtomic(dir + "/server.properties", props, 0604));
  testing::FakeMachine m;

  auto got = settingsGetAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_TRUE(got) << got.error().text;
  // Three entries: the comment line is no key, leaving motd, server-port and foo; the panel-owned
  // key is still listed.
  ASSERT_EQ(got->Entries.size(), 3u);
  EXPECT_EQ(got->Entries[0], (Setting{"motd", "Grüße"}));
  EXPECT_FALSE(got->Missing);

  // motd exists and pvp does not, so the expected text changes motd in place, gives foo=bar a CRLF
  // and appends pvp with the file's CRLF.
  auto st = settingsSetAction(m, false, R"({"id":"3fa91c","set":[{"key":"pvp","value":"false"},{"key":"motd","value":"Hallo"}]})");
  ASSERT_TRUE(st) << st.error().text;
  auto text = ReadFileLimit(dir + "/server.properties", 1 << 20);
  EXPECT_EQ(*text, "#Minecraft server properties\r\nmotd=Hallo\r\nserver-port=25570\r\nfoo=bar\r\npvp=false\r\n");
  struct stat sb{};
  ASSERT_EQ(::stat((dir + "/server.properties").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0604u);
  // The written file belongs to the test's effective user, and the folder listing below may hold
  // only the properties file.
  EXPECT_EQ(sb.st_uid, ::geteuid());
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename(), "server.properties") << "temporary file left";
  }

  // refused changes leave the file alone
  auto bad = settingsSetAction(m, false, R"({"id":"3fa91c","set":[{"key":"server-port","value":"22"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "server-port wird vom Panel verwaltet und kann hier nicht geändert werden");
  // An ID that fails ValidID is refused before any path is built; the file must still hold the
  // last accepted text.
  EXPECT_FALSE(settingsSetAction(m, false, R"({"id":"../etc","set":[]})"));
  EXPECT_EQ(*ReadFileLimit(dir + "/server.properties", 1 << 20),
            "#Minecraft server properties\r\nmotd=Hallo\r\nserver-port=25570\r\nfoo=bar\r\npvp=false\r\n");

  // a link to a file elsewhere: neither read nor written through
  const std::string secret = t / "secret";
  ASSERT_TRUE(WriteFileAtomic(secret, "root-only=1\n", 0600));
  std::filesystem::remove(dir + "/server.properties");
  // The properties name now points at a file outside the folder: the read and the write must both
  // fail, and the target's text must stay.
  std::filesystem::create_symlink(secret, dir + "/server.properties");
  auto linked = settingsGetAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "server.properties ist ein Verweis und wird nicht gelesen");
  EXPECT_FALSE(settingsSetAction(m, false, R"({"id":"3fa91c","set":[{"key":"pvp","value":"true"}]})"));
  EXPECT_EQ(*ReadFileLimit(secret, 100), "root-only=1\n");

  // a second name of a file elsewhere
  std::filesystem::remove(dir + "/server.properties");
  // Unlike a symbolic link, a hard link is a second name for the same outside file; it is expected
  // to be refused with its own message.
  std::filesystem::create_hard_link(secret, dir + "/server.properties");
  auto hard = settingsGetAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().text, "server.properties hat mehrere harte Verweise und wird nicht gelesen");

  // a FIFO without a writer: refused at once, never waited on
  std::filesystem::remove(dir + "/server.properties");
  // An ordinary open for reading would block on a FIFO with no writer; the read must fail at once
  // instead.
  ASSERT_EQ(::mkfifo((dir + "/server.properties").c_str(), 0600), 0);
  auto fifo = settingsGetAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text, "server.properties ist keine gewöhnliche Datei und wird nicht gelesen");

  // too large a file is not read
  std::filesystem::remove(dir + "/server.properties");
  // One byte above kMaxPropertiesFile is enough to be refused.
  ASSERT_TRUE(WriteFileAtomic(dir + "/server.properties", std::string(kMaxPropertiesFile + 1, '#'), 0640));
  EXPECT_FALSE(settingsGetAction(m, false, R"({"id":"3fa91c"})"));

  // no file yet: an empty list, and a change makes the file
  std::filesystem::remove(dir + "/server.properties");
  // With no file, the read succeeds with Missing set, and the first change creates the file with
  // LF line ends and mode 0640.
  got = settingsGetAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Missing);
  ASSERT_TRUE(settingsSetAction(m, false, R"({"id":"3fa91c","set":[{"key":"motd","value":"Neu"}]})"));
  EXPECT_EQ(*ReadFileLimit(dir + "/server.properties", 100), "motd=Neu\n");
  ASSERT_EQ(::stat((dir + "/server.properties").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

// In test mode the read returns a built-in sample of more than fifteen keys, and the write changes
// nothing, not even creating the server folder.
TEST(Settings, TestModeReadsTheSampleAndWritesNothing) {
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  testing::FakeMachine m;
  auto got = settingsGetAction(m, true, R"({"id":"3fa91c"})");
  ASSERT_TRUE(got);
  EXPECT_GT(got->Entries.size(), 15u);
  EXPECT_TRUE(settingsSetAction(m, true, R"({"id":"3fa91c","set":[{"key":"pvp","value":"false"}]})"));
  EXPECT_FALSE(std::filesystem::exists(t / "servers/3fa91c"));
}

}  // namespace
}  // namespace panel::game::agent

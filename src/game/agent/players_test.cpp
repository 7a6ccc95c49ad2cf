/*
 * Tests the player-list checks, the console lines, the two UUID forms and the list file edits as
 * pure functions, then runs whole actions on a temporary server folder. In that last test a
 * FakeMachine answers systemctl, so one bool decides whether the server counts as running. One
 * test walks through a stopped offline-mode server, a stopped online-mode server with and without
 * a cached player, hostile files, and a running server without a console FIFO.
 */
#include "game/agent/players.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "core/json.h"
#include "support/fake_machine.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

using panel::testing::FakeMachine;
using panel::testing::ProgReply;
using panel::testing::ScopedEnv;
using panel::testing::TempDir;

// Every field that reaches a console line is checked; nothing can end the
// line and start a second command, or name another file.
TEST(Players, ChecksOfNamesReasonsAndAddresses) {
  // Each case pairs a change with whether checkChange accepts it. Names are probed at the 3 and 16
  // character bounds and with a newline, a space, a non-ASCII letter and a path. Reasons are
  // probed with CR, LF, a control character outside ASCII and 201 bytes, one over kMaxReason.
  // Addresses are probed with trailing text, too few parts and a plain name. The op cases try a
  // level above 4, a UUID in neither accepted form and an unknown op.
  struct Case {
    PlayerChange c;
    bool ok;
  } cases[] = {
      {{"", "whitelist-add", "Alex_99"}, true},
      {{"", "whitelist-add", "ab"}, false},
      {{"", "whitelist-add", "a234567890123456"}, true},
      {{"", "whitelist-add", "a2345678901234567"}, false},
      {{"", "whitelist-add", "Bob\nstop"}, false},
      {{"", "whitelist-add", "Bob stop"}, false},
      {{"", "whitelist-add", "Bób"}, false},
      {{"", "whitelist-add", "../ops"}, false},
      {{"", "ban", "Bob", "", "Griefing am Spawn – zweimal"}, true},
      {{"", "ban", "Bob", "", "x\nstop"}, false},
      {{"", "kick", "Bob", "", "x\rstop"}, false},
      {{"", "kick", "Bob", "", "x\xc2\x85stop"}, false},
      {{"", "kick", "Bob", "", std::string(201, 'x')}, false},
      {{"", "ban-ip", "", "203.0.113.7"}, true},
      {{"", "ban-ip", "", "2001:DB8::1"}, true},
      {{"", "ban-ip", "", "203.0.113.7 stop"}, false},
      {{"", "ban-ip", "", "203.0.113"}, false},
      {{"", "pardon-ip", "", "Bob"}, false},
      {{"", "op", "Bob", "", "", 4}, true},
      {{"", "op", "Bob", "", "", 5}, false},
      {{"", "op", "Bob", "", "", 0, "not-a-uuid"}, false},
      {{"", "stop", "Bob"}, false},
  };
  for (const auto& c : cases) {
    // Status is tested with has_value; the streamed text names the failing case in the test
    // output.
    EXPECT_EQ(checkChange(c.c).has_value(), c.ok) << c.c.Op << " " << c.c.Name << c.c.IP << " " << c.c.Reason;
  }
  // Canonical form drops the zero groups into "::" and lower-cases the hex digits, so differently
  // written addresses compare equal.
  EXPECT_EQ(*canonicalIP("2001:DB8:0:0::1"), "2001:db8::1");
}

// The op line carries no level, even when one is given. A reason follows the name with its spaces
// kept, and an empty reason leaves nothing after the name.
TEST(Players, ConsoleLines) {
  struct Case {
    PlayerChange c;
    std::string want;
  } cases[] = {
      {{"", "whitelist-add", "Alex"}, "whitelist add Alex"},
      {{"", "whitelist-remove", "Alex"}, "whitelist remove Alex"},
      {{"", "op", "Alex", "", "", 4}, "op Alex"},
      {{"", "deop", "Alex"}, "deop Alex"},
      {{"", "ban", "Alex", "", "Grund mit Leerzeichen"}, "ban Alex Grund mit Leerzeichen"},
      {{"", "ban", "Alex"}, "ban Alex"},
      {{"", "pardon", "Alex"}, "pardon Alex"},
      {{"", "ban-ip", "", "203.0.113.7", "Spam"}, "ban-ip 203.0.113.7 Spam"},
      {{"", "pardon-ip", "", "203.0.113.7"}, "pardon-ip 203.0.113.7"},
      {{"", "kick", "Alex", "", "AFK"}, "kick Alex AFK"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleCommand(c.c), c.want);
}

// NormalUUID accepts 32 upper-case hex digits and returns the dashed lower-case form; one extra
// character after the dashed form is refused.
TEST(Players, OfflineUUIDIsTheGamesOwn) {
  EXPECT_EQ(OfflineUUID("Notch"), "b50ad385-829d-3141-a216-7e7d7539ba7f");
  EXPECT_EQ(NormalUUID("069A79F444E94726A5BEFCA90E38AAF5"), "069a79f4-44e9-4726-a5be-fca90e38aaf5");
  EXPECT_EQ(NormalUUID("069a79f4-44e9-4726-a5be-fca90e38aaf5x"), std::nullopt);
}

// editList gets uuid "u-1" and opLevel 2 here. Output is two-space indented with a trailing
// newline and uuid and name first. An existing entry is matched by name in any case: it takes the
// new uuid and name but keeps members it does not know, such as "extra". A removal that finds
// nothing is refused, as is any text that is not a JSON array.
TEST(Players, EditsOfTheListFiles) {
  const Time now = Time::UnixUTC(1797500000);
  struct Case {
    const char* name;
    std::optional<std::string> text;
    PlayerChange c;
    // An empty want means editList must return an error rather than text.
    std::string want;  // "" = refused
  } cases[] = {
      {"whitelist from nothing", std::nullopt, {"", "whitelist-add", "Alex"},
       "[\n  {\n    \"uuid\": \"u-1\",\n    \"name\": \"Alex\"\n  }\n]\n"},
      {"whitelist entry already there keeps its members", R"([{"uuid":"old","name":"alex","extra":1}])",
       {"", "whitelist-add", "Alex"}, "[\n  {\n    \"uuid\": \"u-1\",\n    \"name\": \"Alex\",\n    \"extra\": 1\n  }\n]\n"},
      {"remove by name in any case", R"([{"uuid":"a","name":"ALEX"},{"uuid":"b","name":"Bo_b"}])",
       {"", "whitelist-remove", "alex"}, "[\n  {\n    \"uuid\": \"b\",\n    \"name\": \"Bo_b\"\n  }\n]\n"},
      {"remove a missing one", "[]", {"", "whitelist-remove", "Alex"}, ""},
      {"op with the server's level", "[]", {"", "op", "Alex"},
       "[\n  {\n    \"uuid\": \"u-1\",\n    \"name\": \"Alex\",\n    \"level\": 2,\n    \"bypassesPlayerLimit\": false\n  }\n]\n"},
      {"op level changed", R"([{"uuid":"u-1","name":"Alex","level":4,"bypassesPlayerLimit":true}])",
       {"", "op", "Alex", "", "", 1},
       "[\n  {\n    \"uuid\": \"u-1\",\n    \"name\": \"Alex\",\n    \"level\": 1,\n    \"bypassesPlayerLimit\": true\n  }\n]\n"},
      {"ban with the game's default reason", "[]", {"", "ban", "Alex"},
       "[\n  {\n    \"uuid\": \"u-1\",\n    \"name\": \"Alex\",\n    \"created\": \"2026-12-17 09:33:20 +0000\",\n"
       "    \"source\": \"Velmora Zuva\",\n    \"expires\": \"forever\",\n    \"reason\": \"Banned by an operator.\"\n  }\n]\n"},
      {"ban an address", "[]", {"", "ban-ip", "", "203.0.113.7", "Spam"},
       "[\n  {\n    \"ip\": \"203.0.113.7\",\n    \"created\": \"2026-12-17 09:33:20 +0000\",\n"
       "    \"source\": \"Velmora Zuva\",\n    \"expires\": \"forever\",\n    \"reason\": \"Spam\"\n  }\n]\n"},
      {"pardon an address", R"([{"ip":"203.0.113.7"},{"ip":"203.0.113.8"}])", {"", "pardon-ip", "", "203.0.113.7"},
       "[\n  {\n    \"ip\": \"203.0.113.8\"\n  }\n]\n"},
      {"a broken file is not overwritten", "{\"not\":\"a list\"}", {"", "ban", "Alex"}, ""},
      {"nor one that is no JSON at all", "[{", {"", "deop", "Alex"}, ""},
  };
  for (const auto& c : cases) {
    // opLevel 2 differs from every level in the cases, so an op without a level visibly takes it.
    auto got = editList(c.text, c.c, "u-1", now, 2);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// A stopped server on a real folder: the files are edited, an online-mode
// server without the player in its cache asks for the profile, a running
// one goes through the console.
TEST(Players, ChangesOnAStoppedAndARunningServer) {
  // PANEL_SRV points the actions at the temporary folder; a server's files live in servers/<id>
  // below it.
  TempDir t;
  ScopedEnv srv("PANEL_SRV", t.path());
  const std::string dir = t / "servers/3fa91c";
  std::filesystem::create_directories(dir);
  FakeMachine m;
  bool running = false;
  // Every status query reads the running flag at call time, so setting it later switches all
  // following actions to the running path.
  m.On("systemctl", [&](const std::vector<std::string>&) {
    return ProgReply{running ? "ActiveState=active\n" : "ActiveState=inactive\n"};
  });
  // Offline mode and op-permission-level 3 are read from here by both actions.
  ASSERT_TRUE(WriteFileAtomic(dir + "/server.properties", "online-mode=false\nop-permission-level=3\n", 0640));

  // offline mode: the id comes from the name
  auto r = playerChangeAction(m, false, R"({"id":"3fa91c","op":"whitelist-add","name":"Alex"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->Via, "file");
  auto lists = playerListsAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->Whitelist.size(), 1u);
  // Offline mode needs no profile: the whitelist entry carries OfflineUUID of the name.
  EXPECT_EQ(lists->Whitelist[0].UUID, OfflineUUID("Alex"));
  EXPECT_FALSE(lists->OnlineMode);
  EXPECT_EQ(lists->OpLevel, 3);
  struct stat sb{};
  ASSERT_EQ(::stat((dir + "/whitelist.json").c_str(), &sb), 0);
  // A list file created from nothing ends up with mode 0640.
  EXPECT_EQ(sb.st_mode & 0777, 0640u);

  ASSERT_TRUE(playerChangeAction(m, false, R"({"id":"3fa91c","op":"op","name":"Alex"})"));
  // An op without a level on a stopped server takes op-permission-level from server.properties,
  // here 3.
  EXPECT_EQ(playerListsAction(m, false, R"({"id":"3fa91c"})")->Ops[0].Level, 3);
  auto kick = playerChangeAction(m, false, R"({"id":"3fa91c","op":"kick","name":"Alex"})");
  ASSERT_FALSE(kick);
  // Kick edits no file, so a stopped server refuses it with an error.
  EXPECT_EQ(kick.error().text, "Server läuft nicht");

  // online mode: the user cache, else the profile service through the panel
  ASSERT_TRUE(WriteFileAtomic(dir + "/server.properties", "online-mode=true\n", 0640));
  ASSERT_TRUE(WriteFileAtomic(dir + "/usercache.json",
                              R"([{"name":"Bo_b","uuid":"11111111-2222-3333-4444-555555555555","expiresOn":"2027-01-01 10:00:00 +0000"}])",
                              0640));
  // The lower-case name finds the cache entry Bo_b, so the ban is done from the cached id without
  // a profile.
  r = playerChangeAction(m, false, R"({"id":"3fa91c","op":"ban","name":"bo_b","reason":"Spam"})");
  ASSERT_TRUE(r && r->Done) << (r ? "" : r.error().text);
  r = playerChangeAction(m, false, R"({"id":"3fa91c","op":"ban","name":"Carla"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Done);
  // Carla is not cached, so the action asks for the profile instead of banning.
  EXPECT_TRUE(r->NeedProfile);
  // The id comes in the 32-digit upper-case form and is stored normalized, as the check on Bans[1]
  // shows.
  r = playerChangeAction(m, false,
                         R"({"id":"3fa91c","op":"ban","name":"Carla","uuid":"AAAAAAAABBBBCCCCDDDDEEEEEEEEEEEE"})");
  ASSERT_TRUE(r && r->Done);
  lists = playerListsAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_EQ(lists->Bans.size(), 2u);
  EXPECT_EQ(lists->Bans[0].UUID, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(lists->Bans[0].Reason, "Spam");
  EXPECT_EQ(lists->Bans[1].UUID, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  // Known comes from usercache.json, which holds one player.
  ASSERT_EQ(lists->Known.size(), 1u);

  // hostile files: a link is neither read nor written through, a broken
  // list is reported and left alone
  const std::string secret = t / "secret.json";
  ASSERT_TRUE(WriteFileAtomic(secret, "[]", 0600));
  std::filesystem::remove(dir + "/ops.json");
  // ops.json becomes a symlink to a file outside the server folder, and banned-ips.json is made
  // unparsable.
  std::filesystem::create_symlink(secret, dir + "/ops.json");
  ASSERT_TRUE(WriteFileAtomic(dir + "/banned-ips.json", "kaputt", 0640));
  lists = playerListsAction(m, false, R"({"id":"3fa91c"})");
  ASSERT_TRUE(lists);
  // Problems follow the order in which the list files are read, ops.json before banned-ips.json.
  EXPECT_EQ(lists->Problems,
            (std::vector<std::string>{"ops.json ist ein Verweis und wird nicht gelesen",
                                      "banned-ips.json ist beschädigt (kein JSON-Array) und wird nicht verändert"}));
  EXPECT_FALSE(playerChangeAction(m, false, R"({"id":"3fa91c","op":"deop","name":"Alex"})"));
  EXPECT_FALSE(playerChangeAction(m, false, R"({"id":"3fa91c","op":"ban-ip","ip":"203.0.113.9"})"));
  EXPECT_EQ(*ReadFileLimit(secret, 100), "[]");
  // Neither refused change wrote through the link or over the broken file.
  EXPECT_EQ(*ReadFileLimit(dir + "/banned-ips.json", 100), "kaputt");

  // running: the console, never the files; the level op gives is the server's
  running = true;
  auto lvl = playerChangeAction(m, false, R"({"id":"3fa91c","op":"op","name":"Alex","level":2})");
  ASSERT_FALSE(lvl);
  // A running server gives its own level, 4 here, so asking for 2 is refused with an error naming
  // that level.
  EXPECT_NE(lvl.error().text.find("Stufe 4"), std::string::npos) << lvl.error().text;
  auto con = playerChangeAction(m, false, R"({"id":"3fa91c","op":"whitelist-remove","name":"Alex"})");
  // The change was sent toward the console, which does not exist here.
  ASSERT_FALSE(con);  // no FIFO in this test: the console is what it tried
  EXPECT_EQ(con.error().text, "Konsole nicht erreichbar");
  // The whitelist file still has its entry, so the running path did not touch it.
  EXPECT_EQ(playerListsAction(m, false, R"({"id":"3fa91c"})")->Whitelist.size(), 1u);
}

}  // namespace
}  // namespace panel::game::agent

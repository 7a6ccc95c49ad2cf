/*
 * Checks PropFile and PropertyLine against the Java properties format through table-driven cases.
 * Reading cases parse a text and look up one key. Writing cases format one line and parse it back,
 * so writer and reader must agree. Edit cases start from one CRLF file, apply every Set and then
 * every Remove, and compare Render byte for byte. Entries order and the line ends of appended keys
 * are checked on their own.
 */
#include "game/agent/properties.h"

#include <gtest/gtest.h>

#include <optional>


namespace panel::game::agent {
namespace {

// What the reader makes of each line form, the way the game's own reader
// does.
TEST(Properties, ReadsValuesLikeTheFormat) {
  // A want of std::nullopt means the key must not be found at all, as for keys that only appear
  // inside comment lines.
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", "motd=Hallo\n", "motd", "Hallo"},
      {"colon separator", "motd:Hallo\n", "motd", "Hallo"},
      {"blank separator", "motd   Hallo Welt\n", "motd", "Hallo Welt"},
      {"blanks around =", "  motd  =  Hallo \n", "motd", "Hallo "},
      {"empty value", "level-seed=\n", "level-seed", ""},
      {"key only", "level-seed\n", "level-seed", ""},
      {"escaped colon", "resource-pack=https\\://example.com/p.zip\n", "resource-pack", "https://example.com/p.zip"},
      {"escaped = in key", "my\\=key=1\n", "my=key", "1"},
      {"escaped blank in key", "a\\ b=c\n", "a b", "c"},
      {"unicode escape", "motd=Gr\\u00fc\\u00DFe\n", "motd", "Grüße"},
      {"surrogate pair", "motd=\\ud83d\\ude00\n", "motd", "\xF0\x9F\x98\x80"},
      {"lone surrogate", "motd=\\ud83dx\n", "motd", "\xEF\xBF\xBDx"},
      {"control escapes", "motd=a\\nb\\tc\n", "motd", "a\nb\tc"},
      {"any other escape", "motd=\\q\\\\\n", "motd", "q\\"},
      {"bad unicode escape", "motd=\\u00zz\n", "motd", "u00zz"},
      {"continuation", "motd=Hallo \\\n    Welt\n", "motd", "Hallo Welt"},
      {"continuation CRLF", "motd=Hallo \\\r\n    Welt\r\n", "motd", "Hallo Welt"},
      {"even backslashes do not continue", "motd=a\\\\\nb=c\n", "b", "c"},
      {"continuation at the end", "motd=a\\", "motd", "a"},
      {"comment line", "#motd=x\n", "motd", std::nullopt},
      {"bang comment", "  !motd=x\n", "motd", std::nullopt},
      {"continued comment is no continuation", "# a \\\nmotd=x\n", "motd", "x"},
      {"last one wins", "motd=a\nmotd=b\n", "motd", "b"},
      {"CR only", "a=1\rmotd=x\r", "motd", "x"},
      {"UTF-8 bytes", "motd=Gr\xC3\xBC\xC3\x9F" "e\n", "motd", "Grüße"},
      {"ISO-8859-1 bytes", "motd=Gr\xFC\xDF" "e\n", "motd", "Grüße"},
  };
  // Each case parses its own text afresh; the case name goes into the failure message so a broken
  // form can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(PropFile::Parse(c.text).Get(c.key), c.want) << c.name;
  }
}

// Each case checks the exact escaped line, then feeds that line back to the reader, which must
// return the original value.
TEST(Properties, WritesLikeTheFormat) {
  struct Case {
    std::string key, value, want;
  } cases[] = {
      {"motd", "Hallo Welt", "motd=Hallo Welt"},
      {"motd", " vorn", "motd=\\ vorn"},
      {"motd", "Grüße", "motd=Gr\\u00FC\\u00DFe"},
      {"motd", "a=b:c#d!e\\f", "motd=a\\=b\\:c\\#d\\!e\\\\f"},
      {"motd", "zwei\nZeilen\t", "motd=zwei\\nZeilen\\t"},
      {"motd", "\x01\x7F", "motd=\\u0001\\u007F"},
      {"motd", "\xF0\x9F\x98\x80", "motd=\\uD83D\\uDE00"},
      {"a b=c", "1", "a\\ b\\=c=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyLine(c.key, c.value), c.want) << c.value;
    // and the reader gives the value back
    EXPECT_EQ(PropFile::Parse(c.want + "\n").Get(c.key), c.value) << c.want;
  }
}

// A file as servers really carry it: the game's header, CRLF line ends,
// umlauts as escapes, escaped colons, a plugin's comment, unknown keys, a
// continued line and a key with an escaped separator. An edit changes the
// lines of the keys it names and nothing else, byte for byte.
const std::string kRealWorld =
    "#Minecraft server properties\r\n"
    "#Thu Dec 17 09:00:00 CET 2026\r\n"
    "accepts-transfers=false\r\n"
    "allow-flight=false\r\n"
    "difficulty=easy\r\n"
    "# von Hand: Ressourcenpaket\r\n"
    "resource-pack=https\\://example.com/pack.zip\r\n"
    "motd=Willkommen auf M\\u00fchlenberg \\u00a7a\\u00e4\r\n"
    "level-name=world\r\n"
    "  ! alter Kommentar\r\n"
    "\r\n"
    "custom.plugin\\=flag = on\r\n"
    "long-text=eins, \\\r\n"
    "    zwei\r\n"
    "server-port=25565\r\n"
    "max-players=20\r\n"
    "white-list=false";

// Every case edits its own fresh parse of kRealWorld, so no edit leaks into the next case.
TEST(Properties, EditsKeepEveryOtherByte) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
    std::string want;
  } cases[] = {
      {"nothing changed", {}, {}, kRealWorld},
      {"one value",
       {{"difficulty", "hard"}},
       {},
       "#Minecraft server properties\r\n#Thu Dec 17 09:00:00 CET 2026\r\naccepts-transfers=false\r\n"
       "allow-flight=false\r\ndifficulty=hard\r\n# von Hand: Ressourcenpaket\r\n"
       "resource-pack=https\\://example.com/pack.zip\r\nmotd=Willkommen auf M\\u00fchlenberg \\u00a7a\\u00e4\r\n"
       "level-name=world\r\n  ! alter Kommentar\r\n\r\ncustom.plugin\\=flag = on\r\nlong-text=eins, \\\r\n    zwei\r\n"
       "server-port=25565\r\nmax-players=20\r\nwhite-list=false"},
      {"the continued line and the last line without end",
       {{"long-text", "drei"}, {"white-list", "true"}},
       {},
       "#Minecraft server properties\r\n#Thu Dec 17 09:00:00 CET 2026\r\naccepts-transfers=false\r\n"
       "allow-flight=false\r\ndifficulty=easy\r\n# von Hand: Ressourcenpaket\r\n"
       "resource-pack=https\\://example.com/pack.zip\r\nmotd=Willkommen auf M\\u00fchlenberg \\u00a7a\\u00e4\r\n"
       "level-name=world\r\n  ! alter Kommentar\r\n\r\ncustom.plugin\\=flag = on\r\nlong-text=drei\r\n"
       "server-port=25565\r\nmax-players=20\r\nwhite-list=true"},
      {"a new key after a last line without end, a removed key",
       {{"pvp", "false"}},
       {"accepts-transfers"},
       "#Minecraft server properties\r\n#Thu Dec 17 09:00:00 CET 2026\r\n"
       "allow-flight=false\r\ndifficulty=easy\r\n# von Hand: Ressourcenpaket\r\n"
       "resource-pack=https\\://example.com/pack.zip\r\nmotd=Willkommen auf M\\u00fchlenberg \\u00a7a\\u00e4\r\n"
       "level-name=world\r\n  ! alter Kommentar\r\n\r\ncustom.plugin\\=flag = on\r\nlong-text=eins, \\\r\n    zwei\r\n"
       "server-port=25565\r\nmax-players=20\r\nwhite-list=false\r\npvp=false\r\n"},
      {"umlauts and the escaped key",
       {{"motd", "Grüße aus Köln"}, {"custom.plugin=flag", "off"}},
       {},
       "#Minecraft server properties\r\n#Thu Dec 17 09:00:00 CET 2026\r\naccepts-transfers=false\r\n"
       "allow-flight=false\r\ndifficulty=easy\r\n# von Hand: Ressourcenpaket\r\n"
       "resource-pack=https\\://example.com/pack.zip\r\nmotd=Gr\\u00FC\\u00DFe aus K\\u00F6ln\r\n"
       "level-name=world\r\n  ! alter Kommentar\r\n\r\ncustom.plugin\\=flag=off\r\nlong-text=eins, \\\r\n    zwei\r\n"
       "server-port=25565\r\nmax-players=20\r\nwhite-list=false"},
  };
  for (const auto& c : cases) {
    PropFile f = PropFile::Parse(kRealWorld);
    // Sets run before removes. In the third case pvp is new, so it is appended after the
    // unterminated white-list line; that line first gets the file's CRLF, then pvp=false gets its
    // own CRLF.
    for (const auto& [k, v] : c.set) f.Set(k, v);
    for (const auto& k : c.remove) f.Remove(k);
    // The "nothing changed" case shows that Parse followed by Render returns the input unchanged.
    // Rewritten lines lose their old spacing, e.g. "custom.plugin\=flag = on" becomes
    // "custom.plugin\=flag=off", and the two natural lines of long-text collapse into one.
    EXPECT_EQ(f.Render(), c.want) << c.name;
    // what was written reads back as what was set
    PropFile back = PropFile::Parse(f.Render());
    // Only the keys that were set are read back. Removed keys are checked solely through the
    // rendered bytes.
    for (const auto& [k, v] : c.set) EXPECT_EQ(back.Get(k), v) << c.name << " " << k;
  }
}

// The appended "\r\n" ends kRealWorld's unterminated last line, so difficulty=normal stands as a
// line of its own.
TEST(Properties, EntriesInFileOrderOnce) {
  PropFile f = PropFile::Parse(kRealWorld + "\r\ndifficulty=normal\r\n");
  auto e = f.Entries();
  // There are 11 distinct keys; the second difficulty adds none. ASSERT stops the test before the
  // indexing below could run past the end.
  ASSERT_EQ(e.size(), 11u);
  EXPECT_EQ(e[0], (std::pair<std::string, std::string>{"accepts-transfers", "false"}));
  // The duplicate keeps its first position (index 2) but takes the value of its last line.
  EXPECT_EQ(e[2], (std::pair<std::string, std::string>{"difficulty", "normal"}));
  EXPECT_EQ(e[4], (std::pair<std::string, std::string>{"motd", "Willkommen auf Mühlenberg §aä"}));
  EXPECT_EQ(e[6], (std::pair<std::string, std::string>{"custom.plugin=flag", "on"}));
  // The continuation is joined and the leading blanks of "    zwei" are dropped, giving "eins,
  // zwei".
  EXPECT_EQ(e[7], (std::pair<std::string, std::string>{"long-text", "eins, zwei"}));
}

// With no first line to copy, new lines end in "\n". In g the first line's "\n" is used, and the
// unterminated "# Ende" gets that end before b=2 is appended.
TEST(Properties, NewKeysInAnEmptyOrLFFile) {
  PropFile f = PropFile::Parse("");
  f.Set("motd", "x");
  EXPECT_EQ(f.Render(), "motd=x\n");
  PropFile g = PropFile::Parse("a=1\n# Ende");
  g.Set("b", "2");
  EXPECT_EQ(g.Render(), "a=1\n# Ende\nb=2\n");
  EXPECT_FALSE(g.Remove("c"));
}

}  // namespace
}  // namespace panel::game::agent

/*
 * Tests the spec rules, the JSON field names, the derived names and the Java lookup. good() builds
 * a definition that passes; each table case edits a copy of it and expects either success or the
 * first failure text from validate. The name tests set PANEL_SRV and TZ through ScopedEnv, which
 * the helpers read on each call. The Java test builds a temporary tree that PANEL_OPT and PATH
 * point into.
 */
#include "game/agent/spec.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace panel::game::agent {
namespace {

using testing::ScopedEnv;

// Passes every check and has no image, so each case changes only the field it tests.
Spec good() {
  Spec s;
  s.ID = "3fa91c";
  s.Name = "Survival";
  s.Game = "paper";
  s.Version = "1.21.10";
  s.RAM = 2048;
  s.Port = 25565;
  s.EULA = true;
  return s;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SpecValidate, Table) {
  const std::string kName = "Name muss 1–40 Zeichen haben";
  const std::string kVersion = "ungültige Version";
  const std::string kImage = "ungültiges Image";
  struct Case {
    const char* what;
    void (*edit)(Spec&);
    std::string want;  // "" = valid
  };
  // "id first of all" clears every field and breaks the ID, so it yields the ID message only if
  // the ID is checked before anything else. "sha without image" passes because the SHA is checked
  // only alongside an image ID. The ä cases count bytes, two per letter.
  const Case cases[] = {
      {"good", [](Spec&) {}, ""},
      {"upper-case id", [](Spec& s) { s.ID = "3FA91C"; }, "ungültige Server-ID"},
      {"five chars", [](Spec& s) { s.ID = "3fa91"; }, "ungültige Server-ID"},
      {"seven chars", [](Spec& s) { s.ID = "3fa91cc"; }, "ungültige Server-ID"},
      {"id first of all", [](Spec& s) { s = Spec{}; s.ID = "../etc"; }, "ungültige Server-ID"},
      {"40 bytes of ä", [](Spec& s) { s.Name = repeat("ä", 20); }, ""},
      {"42 bytes of ä", [](Spec& s) { s.Name = repeat("ä", 21); }, kName},
      {"tab inside", [](Spec& s) { s.Name = "Sur\tvival"; }, kName},
      {"newline inside", [](Spec& s) { s.Name = "Sur\nvival"; }, kName},
      {"DEL inside", [](Spec& s) { s.Name = "Sur\x7fvival"; }, kName},
      {"C1 control inside", [](Spec& s) { s.Name = "Sur\xc2\x85vival"; }, kName},
      {"only white space", [](Spec& s) { s.Name = " \t\n "; }, kName},
      {"non-breaking space is text", [](Spec& s) { s.Name = "a\xc2\xa0" "b"; }, ""},
      {"Paper", [](Spec& s) { s.Game = "Paper"; }, "unbekanntes Spiel"},
      {"vanilla", [](Spec& s) { s.Game = "vanilla"; }, ""},
      {"latest", [](Spec& s) { s.Version = "latest"; }, ""},
      {"snapshot", [](Spec& s) { s.Version = "25w14a"; }, ""},
      {"31 chars", [](Spec& s) { s.Version = "1" + std::string(30, '.'); }, ""},
      {"32 chars", [](Spec& s) { s.Version = "1" + std::string(31, '.'); }, kVersion},
      {"v prefix", [](Spec& s) { s.Version = "v1.21"; }, kVersion},
      {"underscore", [](Spec& s) { s.Version = "1.21_1"; }, kVersion},
      {"empty version", [](Spec& s) { s.Version = ""; }, kVersion},
      {"slash", [](Spec& s) { s.Version = "1/../2"; }, kVersion},
      {"RAM 512", [](Spec& s) { s.RAM = 512; }, ""},
      {"RAM 65536", [](Spec& s) { s.RAM = 65536; }, ""},
      {"RAM 511", [](Spec& s) { s.RAM = 511; }, "Arbeitsspeicher muss zwischen 512 MB und 64 GB liegen"},
      {"RAM 65537", [](Spec& s) { s.RAM = 65537; }, "Arbeitsspeicher muss zwischen 512 MB und 64 GB liegen"},
      {"port 1024", [](Spec& s) { s.Port = 1024; }, ""},
      {"port 65535", [](Spec& s) { s.Port = 65535; }, ""},
      {"port 1023", [](Spec& s) { s.Port = 1023; }, "Port muss zwischen 1024 und 65535 liegen"},
      {"port 65536", [](Spec& s) { s.Port = 65536; }, "Port muss zwischen 1024 und 65535 liegen"},
      {"no EULA", [](Spec& s) { s.EULA = false; }, "die Minecraft-EULA muss akzeptiert werden"},
      {"sha without image", [](Spec& s) { s.ImageSHA = "nonsense"; }, ""},
      {"image ok", [](Spec& s) { s.ImageID = "0123456789abcdef"; s.ImageSHA = repeat("ab", 32); }, ""},
      {"image, empty sha", [](Spec& s) { s.ImageID = "0123456789abcdef"; }, kImage},
      {"image, short sha", [](Spec& s) { s.ImageID = "0123456789abcdef"; s.ImageSHA = repeat("ab", 31); }, kImage},
      {"image, upper sha", [](Spec& s) { s.ImageID = "0123456789abcdef"; s.ImageSHA = repeat("AB", 32); }, kImage},
      {"image id upper", [](Spec& s) { s.ImageID = "0123456789ABCDEF"; s.ImageSHA = repeat("ab", 32); }, kImage},
      {"image id 15", [](Spec& s) { s.ImageID = "0123456789abcde"; s.ImageSHA = repeat("ab", 32); }, kImage},
  };
  for (const auto& c : cases) {
    Spec s = good();
    c.edit(s);
    auto st = validate(s);
    // For an expected failure, a pass is turned into the word "valid", so a mismatch shows which
    // way it went.
    if (c.want.empty()) EXPECT_TRUE(st.has_value()) << c.what << ": " << (st ? "" : st.error().text);
    else EXPECT_EQ(st ? std::string("valid") : st.error().text, c.want) << c.what;
  }
}

TEST(SpecValidate, TrimsNameInPlace) {
  Spec s = good();
  s.Name = "  Survival \t";
  ASSERT_TRUE(validate(s));
  EXPECT_EQ(s.Name, "Survival");
}

TEST(SpecJSON, KeysAndOmittedImage) {
  Spec s = good();
  // Image fields are left out when empty, and the keys are lower case.
  EXPECT_EQ(json::Marshal(s),
            R"({"id":"3fa91c","name":"Survival","game":"paper","version":"1.21.10","ram":2048,"port":25565,"eula":true})");
  Spec in;
  // Keys written as ID and Image_ID still fill ID and ImageID; a number sent as a string is
  // refused.
  ASSERT_TRUE(json::Unmarshal(R"({"ID":"abc123","Image_ID":"0123456789abcdef","ram":1024})", in));
  EXPECT_EQ(in.ID, "abc123");
  EXPECT_EQ(in.ImageID, "0123456789abcdef");
  EXPECT_EQ(in.RAM, 1024);
  EXPECT_FALSE(json::Unmarshal(R"({"ram":"1024"})", in));
}

TEST(SpecNames, DerivedFromIDAndRoot) {
  {
    // An empty PANEL_SRV falls back to the default root.
    ScopedEnv srv("PANEL_SRV", "");
    EXPECT_EQ(serverDir("3fa91c"), "/srv/redazedivu/servers/3fa91c");
  }
  ScopedEnv srv("PANEL_SRV", "/tmp/gs-root");
  EXPECT_EQ(userName("3fa91c"), "gs_3fa91c");
  EXPECT_EQ(serverDir("3fa91c"), "/tmp/gs-root/servers/3fa91c");
  EXPECT_EQ(unitName("3fa91c"), "redazedivu-gs-3fa91c");
  EXPECT_EQ(socketUnitFile("3fa91c"), "/etc/systemd/system/redazedivu-gs-3fa91c.socket");
  EXPECT_EQ(serviceUnitFile("3fa91c"), "/etc/systemd/system/redazedivu-gs-3fa91c.service");
  EXPECT_EQ(fifoPath("3fa91c"), "/run/redazedivu-gs/3fa91c.stdin");
  EXPECT_EQ(jarPath("3fa91c"), "/tmp/gs-root/servers/3fa91c/server.jar");
  EXPECT_EQ(propertiesPath("3fa91c"), "/tmp/gs-root/servers/3fa91c/server.properties");
  EXPECT_EQ(eulaPath("3fa91c"), "/tmp/gs-root/servers/3fa91c/eula.txt");
  // tzset makes TZ=UTC take effect, so the local time in archivePath equals UTC whatever the
  // machine's zone.
  ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_EQ(archivePath("3fa91c", Time::UnixUTC(1738333325)), "/tmp/gs-root/.deleted/3fa91c-20250131-142205");
}

TEST(SpecJavaBin, LookupOrder) {
  namespace fs = std::filesystem;
  // The process ID keeps the folder apart from those of other test runs.
  fs::path tmp = fs::temp_directory_path() / ("javabin-" + std::to_string(getpid()));
  fs::create_directories(tmp / "opt");
  fs::create_directories(tmp / "path");
  ScopedEnv opt("PANEL_OPT", (tmp / "opt").string());
  {
    // The relative entry must be skipped and the folder holds no java yet, so the unchecked
    // fallback is expected.
    ScopedEnv path("PATH", "relative:" + (tmp / "path").string());
    EXPECT_EQ(javaBin(), "/usr/bin/java");  // nothing found: named unchecked
    std::ofstream(tmp / "path" / "java") << "#!/bin/sh\n";
    // A file without an execute bit does not count when found on PATH.
    EXPECT_EQ(javaBin(), "/usr/bin/java");  // not executable
    chmod((tmp / "path" / "java").c_str(), 0755);
    EXPECT_EQ(javaBin(), (tmp / "path" / "java").string());
    fs::create_directories(tmp / "opt" / "java" / "bin");
    // The bundled file wins over PATH even when empty and not executable, since only its existence
    // is checked.
    std::ofstream(tmp / "opt" / "java" / "bin" / "java") << "";
    EXPECT_EQ(javaBin(), (tmp / "opt" / "java" / "bin" / "java").string());
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace panel::game::agent

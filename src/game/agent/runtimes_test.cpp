/*
 * Tests for the runtime module: choosing and installing a Java major for a game version, reading
 * the distributor's asset list, deciding which download links are allowed, and a full install,
 * list and remove. The install test uses a fake catalogue that serves an asset list and an archive
 * from a temporary folder. It runs on the real machine, with PANEL_JAVA_URL, PANEL_OPT and
 * PANEL_SRV pointed into that folder, so downloading, unpacking and starting the fake runtime all
 * really happen. Each failed install must leave the runtimes folder empty.
 */
#include "game/agent/runtimes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/machine.h"
#include "game/agent/tarball.h"
#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testing::FakeCatalogue;
using testing::ScopedEnv;
using testing::TempDir;

// The third field is panel: sys17 is the system's Java, which is not removable, and the others are
// runtimes the panel installed.
TEST(Runtimes, PickJava) {
  const JavaCandidate sys17{17, "/usr/bin/java", false}, p21{21, "/opt/j/21/bin/java", true},
      p8{8, "/opt/j/8/bin/java", true}, p11{11, "/opt/j/11/bin/java", true}, p25{25, "/opt/j/25/bin/java", true};
  struct Case {
    std::string version;
    std::vector<JavaCandidate> have;
    std::optional<JavaCandidate> want;
  };
  // Every row passes stated 0 in the loop below, so the bounds come from the version alone. For
  // example, "1.12.2" is capped at 11 by maxJava, so sys17 and p21 both fall outside and nothing
  // fits, while from p8, p11 and sys17 the newest within the cap is p11. The row with a panel 17
  // and the system's 17 checks that the panel runtime wins a tie of majors.
  const std::vector<Case> cases = {
      {"1.21.10", {sys17}, std::nullopt},            // needs 21
      {"1.21.10", {sys17, p21}, p21},
      {"1.21.10", {p21, p25}, p25},                  // the newest that fits
      {"1.20.4", {sys17}, sys17},
      {"1.20.4", {sys17, p21}, p21},
      {"1.12.2", {sys17, p21}, std::nullopt},        // old versions stop at 11
      {"1.12.2", {p8, p11, sys17}, p11},
      {"1.16.5", {p8}, p8},
      {"1.17.1", {sys17}, sys17},
      {"1.20.4", {{17, "/opt/j/17/bin/java", true}, sys17}, JavaCandidate{17, "/opt/j/17/bin/java", true}},
      {"25w14a", {sys17}, sys17},                    // unknown needs: any Java
  };
  // The version is streamed after the check so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(pickJava(c.have, c.version, 0), c.want) << c.version;
  // Stating 21 raises the lower bound, so "1.20.4", which would accept the system's 17, finds no
  // candidate.
  EXPECT_EQ(pickJava({sys17}, "1.20.4", 21), std::nullopt) << "the catalogue's statement wins";

  // The oldest long-term major each version accepts: "1.20.5" needs 21, "1.20.4" gets 17, "1.16.5"
  // is capped at 11 and so gets 8, and an unrecognised text like "25w14a" gets 21.
  const std::vector<std::pair<std::string, int>> install = {
      {"1.21.10", 21}, {"1.20.5", 21}, {"1.20.4", 17}, {"1.17", 17}, {"1.16.5", 8}, {"1.8.9", 8}, {"25w14a", 21}};
  for (const auto& [v, m] : install) EXPECT_EQ(javaToInstall(v, 0), m) << v;
}

TEST(Runtimes, ParseAssets) {
  // Every built link points at example.org, so this host must be allowed or allowedRuntimeLink
  // would drop every asset.
  ScopedEnv hosts("PANEL_JAVA_HOSTS", "example.org");
  // A hex SHA-256 has 64 characters; "ABC" below serves as a malformed checksum.
  const std::string sum(64, 'a');
  // Builds one entry of the API's JSON answer, with name used for both the link and the package
  // name. Doubled braces are fmt's escape for literal braces.
  auto one = [&](std::string arch, std::string type, std::string name, std::string checksum) {
    return fmt::format(R"({{"binary":{{"architecture":"{}","image_type":"{}","os":"linux","package":{{"checksum":"{}",)"
                       R"("link":"https://example.org/{}","name":"{}","size":42}}}},"release_name":"jdk-21.0.5+11",)"
                       R"("version":{{"openjdk_version":"21.0.5+11-LTS"}}}})",
                       arch, type, checksum, name, name);
  };
  // Only the fifth entry qualifies: the first is for another processor, the second is a JDK, the
  // third is a zip and the fourth has a bad checksum. Getting e.tar.gz shows that each filter
  // skips an entry rather than ending the search.
  auto a = parseAssets("[" + one("aarch64", "jre", "a.tar.gz", sum) + "," + one("x64", "jdk", "b.tar.gz", sum) + "," +
                           one("x64", "jre", "c.zip", sum) + "," + one("x64", "jre", "d.tar.gz", "ABC") + "," +
                           one("x64", "jre", "e.tar.gz", sum) + "]",
                       "x64", 21);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->URL, "https://example.org/e.tar.gz");
  EXPECT_EQ(a->SHA256, sum);
  EXPECT_EQ(a->Version, "21.0.5+11-LTS");
  EXPECT_EQ(a->Size, 42u);

  // A list holding only another processor's entry gives NotFound, with a text naming the major,
  // the OS and the processor.
  auto none = parseAssets("[" + one("aarch64", "jre", "a.tar.gz", sum) + "]", "x64", 21);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(none.error().text, "Die Java-Quelle bietet kein Java 21 für Linux auf x64 an");
  // An empty text, an object, an array of a number and HTML must each fail.
  for (const char* bad : {"", "{}", "[1]", "<html>"}) EXPECT_FALSE(parseAssets(bad, "x64", 21)) << bad;
}

// Archives come over https from the source's host or a configured download
// host; plain http only from a source that is itself set to http.
TEST(Runtimes, RuntimeLinksOnlyFromTheConfiguredHosts) {
  // An empty base or hosts means the variable is unset, so the default source and
  // kJavaDownloadHosts apply. The rows cover a host in other letter case and with an explicit
  // port, a userinfo prefix, a lookalike suffix, other schemes, a host list replacing the default,
  // and plain http allowed only from an http source's own host.
  struct {
    const char *base, *hosts, *link;
    bool ok;
  } cases[] = {
      {"", "", "https://github.com/x/jre.tar.gz", true},
      {"", "", "https://GitHub.com:443/x/jre.tar.gz", true},
      {"", "", "http://github.com/x/jre.tar.gz", false},
      {"", "", "https://evil.example/jre.tar.gz", false},
      {"", "", "https://github.com@evil.example/jre.tar.gz", false},
      {"", "", "https://github.com.evil.example/jre.tar.gz", false},
      {"", "", "ftp://github.com/jre.tar.gz", false},
      {"", "", "file:///tmp/jre.tar.gz", false},
      {"", "mirror.example, dl.example", "https://dl.example/jre.tar.gz", true},
      {"", "mirror.example", "https://github.com/x/jre.tar.gz", false},
      {"https://java.mirror.example/", "", "https://java.mirror.example/files/jre.tar.gz", true},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080/files/jre.tar.gz", true},
      {"http://127.0.0.1:8080", "", "http://127.0.0.2:8080/files/jre.tar.gz", false},
      {"https://java.mirror.example", "", "http://java.mirror.example/jre.tar.gz", false},
  };
  for (const auto& c : cases) {
    // An empty table string is passed as nullptr, which is how a row leaves the variable unset.
    ScopedEnv base("PANEL_JAVA_URL", *c.base ? c.base : nullptr);
    ScopedEnv hosts("PANEL_JAVA_HOSTS", *c.hosts ? c.hosts : nullptr);
    EXPECT_EQ(allowedRuntimeLink(c.link), c.ok) << c.base << " " << c.hosts << " " << c.link;
  }
}

// Collects everything installRuntime writes, so a failed assertion can print the install's log.
struct logWriter : panel::agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

// A fake runtime: bin/java answers -version like a real one.
void makeFakeJRE(const std::string& dir, const std::string& archive, const std::string& version) {
  // The script exits 1 when started with user id 0, so the install must probe the version as
  // another user. It prints its version line on stderr in the form java -version uses.
  const std::string home = "jdk-" + version + "-jre";
  fs::create_directories(dir + "/" + home + "/bin");
  std::ofstream(dir + "/" + home + "/bin/java")
      << "#!/bin/sh\n[ \"$(/usr/bin/id -u)\" != 0 ] || { echo 'als root gestartet' >&2; exit 1; }\n"
      << "echo 'openjdk version \"" << version << "\" 2024-10-15' >&2\n";
  std::ofstream(dir + "/" + home + "/release") << "JAVA_VERSION=\"" << version << "\"\n";
  // Folders are added before their contents, all under the single top folder home, as in a
  // distributor's archive.
  auto w = TarWriter::Open(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 6);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->AddDir(home, 0755, 0));
  ASSERT_TRUE((*w)->AddDir(home + "/bin", 0755, 0));
  // Each file is streamed from its descriptor with its exact size. java gets 0755 so the installed
  // copy stays executable, which the test checks after the install.
  for (auto [rel, mode] : {std::pair<std::string, mode_t>{home + "/bin/java", 0755}, {home + "/release", 0644}}) {
    int fd = ::open((dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE((*w)->AddFile(rel, fd, fs::file_size(dir + "/" + rel), mode, 0));
    ::close(fd);
  }
  ASSERT_TRUE((*w)->Finish());
}

// Writes the asset list the fake catalogue serves for one major, with this machine's javaArch so
// that parseAssets accepts it. The version is 21.0.5+11 whatever major is asked for, which lets
// the entry for 11 point at a Java 21 archive.
void assetFile(const std::string& catDir, int major, const std::string& file, const std::string& sum) {
  fs::create_directories(catDir + "/v3/assets/latest/" + std::to_string(major));
  std::ofstream(catDir + "/v3/assets/latest/" + std::to_string(major) + "/hotspot.json")
      << R"([{"binary":{"architecture":")" << javaArch()
      << R"(","image_type":"jre","os":"linux","package":{"checksum":")" << sum << R"(","link":"{{BASE}}/files/)"
      << file << R"(","name":")" << file << R"(","size":1}},"version":{"openjdk_version":"21.0.5+11"}}])";
}

// Three asset lists over one archive drive three outcomes: 17 fails the checksum, 11 fails the
// major check after unpacking, and 21 installs.
TEST(Runtimes, InstallListRemove) {
  TempDir t;
  fs::permissions(t.path(), fs::perms(0755));  // the version probe runs as nobody
  const std::string cat = t / "cat";
  fs::create_directories(cat + "/files");
  makeFakeJRE(t / "build", cat + "/files/jre21.tar.gz", "21.0.5");
  assetFile(cat, 21, "jre21.tar.gz", "{{SHA256:jre21.tar.gz}}");
  assetFile(cat, 17, "jre21.tar.gz", std::string(64, '0'));     // checksum does not match
  assetFile(cat, 11, "jre21.tar.gz", "{{SHA256:jre21.tar.gz}}");  // not the major asked for
  FakeCatalogue fake({"--dir", cat});
  ScopedEnv url("PANEL_JAVA_URL", fake.base());
  ScopedEnv opt("PANEL_OPT", t / "opt");
  ScopedEnv srv("PANEL_SRV", t / "srv");
  ScopedEnv path("PATH", "/nonexistent");
  // The install unpacks and starts the runtime for real: the real machine,
  // in a temporary folder.
  panel::agent::RealMachine m;

  // Each failure must report its own text, and the runtimes folder must be absent or empty
  // afterwards.
  for (auto [major, error] : {std::pair<int, std::string>{17, "Prüfsumme des Downloads stimmt nicht"},
                              {11, "Das geladene Archiv enthält Java 21, nicht Java 11"}}) {
    logWriter w;
    auto r = installRuntime(m, major, w);
    ASSERT_FALSE(r) << major;
    EXPECT_EQ(r.error().text, error);
    // A failed install leaves nothing behind, not even its work files.
    EXPECT_TRUE(!fs::exists(t / "opt/java") || fs::is_empty(t / "opt/java")) << major;
  }

  logWriter w;
  // On success the result is the java path under PANEL_OPT/java/21, and the log shows the version
  // taken from the asset list.
  auto bin = installRuntime(m, 21, w);
  ASSERT_TRUE(bin) << bin.error().text << "\n" << w.text;
  EXPECT_EQ(*bin, t / "opt/java/21/bin/java");
  EXPECT_NE(w.text.find("Java 21 (21.0.5+11) installiert unter " + (t / "opt/java/21")), std::string::npos) << w.text;
  // Only the owner's execute bit is tested; the unpacked java must stay runnable.
  EXPECT_EQ(fs::status(t / "opt/java/21/bin/java").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  auto list = listRuntimes(m);
  // The machine's own Java may appear as a system entry, so only the panel's runtimes are counted.
  std::erase_if(list, [](const Runtime& r) { return r.System; });  // this machine's own Java
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Major, 21);
  EXPECT_EQ(list[0].Version, "21.0.5+11");
  EXPECT_FALSE(list[0].System);
  // With the new runtime among the live candidates, 1.21.10 fits it directly, and Install 0 means
  // no install is proposed.
  auto fit = fitJava("1.21.10", 0, javaCandidates(m));
  EXPECT_EQ(fit.Java, t / "opt/java/21/bin/java");
  EXPECT_EQ(fit.Install, 0);

  logWriter again;
  // Installing a major that already exists is refused.
  auto twice = installRuntime(m, 21, again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "Java 21 ist schon installiert");

  // Removing a major that is not installed fails, a major that is not a number is refused, and
  // removing 21 deletes its folder while leaving the empty runtimes folder in place.
  EXPECT_FALSE(javaRemoveAction(m, false, R"({"major":17})"));
  EXPECT_FALSE(javaRemoveAction(m, false, R"({"major":"../etc"})"));
  ASSERT_TRUE(javaRemoveAction(m, false, R"({"major":21})"));
  EXPECT_FALSE(fs::exists(t / "opt/java/21"));
  EXPECT_TRUE(fs::is_empty(t / "opt/java"));
}

}  // namespace
}  // namespace panel::game::agent

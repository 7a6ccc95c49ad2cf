/*
 * Tests the tar reader and writer. A round trip goes through TarWriter and untarSafe in both
 * permission modes, and a shrunk file must come back zero-padded. A table of hand-built hostile
 * archives checks the exact error text each one must produce, and a symlink already in the target
 * must not be followed. An uncompressed tar must be refused. The helpers build raw header blocks
 * and gzip them directly, so the reader cases do not depend on the writer.
 */
#include "game/agent/tarball.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using panel::testing::TempDir;

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One raw tar header block, as a hostile archive may hold it.
std::string block(const std::string& name, char type, uint64_t size, const std::string& link = "",
                  bool badSum = false) {
  // The fields are filled as a ustar writer would fill them. badSum adds 1 so that only the
  // checksum is wrong. link goes into bytes 157 onward, which the reader never looks at.
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(b.data() + 100, 8, "%07o", 0644);
  std::snprintf(b.data() + 108, 8, "%07o", 0);
  std::snprintf(b.data() + 116, 8, "%07o", 0);
  std::snprintf(b.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(b.data() + 136, 12, "%011o", 0);
  b[156] = type;
  std::memcpy(b.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(b.data() + 257, "ustar", 6);
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // "%06o" writes six digits and a NUL, leaving the eighth byte of the sum field a space.
  std::snprintf(b.data() + 148, 8, "%06o", sum + (badSum ? 1 : 0));
  return b;
}
// Pads to whole blocks: 5 bytes become 512, while 512 and 0 stay as they are.
std::string body(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }
std::string file(const std::string& name, const std::string& data) { return block(name, '0', data.size()) + body(data); }
// The two zero blocks that end an archive.
std::string end() { return std::string(1024, '\0'); }

// Writes raw tar bytes gzip-compressed to path.
void gzipTo(const std::string& path, const std::string& raw) {
  gzFile g = gzopen(path.c_str(), "wb");
  ASSERT_NE(g, nullptr);
  // An empty raw string still produces a valid gzip with no data in it.
  if (!raw.empty()) ASSERT_EQ(gzwrite(g, raw.data(), static_cast<unsigned>(raw.size())), static_cast<int>(raw.size()));
  gzclose(g);
}

// The limit defaults to 1 MiB, far above any case here.
UntarOptions opts(uint64_t limit = 1 << 20) {
  UntarOptions o;
  o.limit = limit;
  o.tooBig = "zu groß";
  return o;
}

TEST(Tarball, WriterAndReaderRoundTrip) {
  TempDir t;
  fs::create_directories(t / "src/world/region");
  std::ofstream(t / "src/world/level.dat") << "LEVEL";
  // 150 characters force the writer's 'L' long-name entry.
  const std::string longName(150, 'r');
  // 70000 bytes span more than one 64 KiB copy chunk.
  std::ofstream(t / ("src/world/region/" + longName)) << std::string(70000, 'x');
  std::ofstream(t / "src/run.sh") << "#!/bin/sh\n";
  ::chmod((t / "src/run.sh").c_str(), 0755);

  const std::string archive = t / "a.tar.gz";
  auto w = TarWriter::Open(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
  ASSERT_TRUE(w);
  uint64_t seen = 0;
  auto add = [&](const std::string& rel, mode_t mode) {
    int fd = ::open((t / ("src/" + rel)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ::fstat(fd, &st);
    ASSERT_TRUE((*w)->AddFile(rel, fd, static_cast<uint64_t>(st.st_size), mode, 0, [&](uint64_t n) { seen += n; }));
    ::close(fd);
  };
  ASSERT_TRUE((*w)->AddDir("world", 0750, 0));
  ASSERT_TRUE((*w)->AddDir("world/region", 0750, 0));
  add("world/level.dat", 0640);
  add("world/region/" + longName, 0640);
  add("run.sh", 0755);
  ASSERT_TRUE((*w)->Finish());
  // Progress sums each chunk: "LEVEL" is 5 bytes and "#!/bin/sh\n" is 10.
  EXPECT_EQ(seen, 5u + 70000u + 10u);

  for (bool keepExec : {false, true}) {
    TempDir out;
    auto o = opts();
    o.keepExec = keepExec;
    auto r = untarSafe(archive, out.path(), o);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->files, 3);
    // Folders are not counted, so the bytes equal the sum of the three file sizes.
    EXPECT_EQ(r->bytes, 70015u);
    EXPECT_EQ(slurp(out / "world/level.dat"), "LEVEL");
    EXPECT_EQ(slurp(out / ("world/region/" + longName)), std::string(70000, 'x'));
    struct stat st{};
    ::stat((out / "run.sh").c_str(), &st);
    // run.sh was archived as 0755, so keepExec keeps it executable; level.dat's 0640 has no x bit
    // and becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, keepExec ? 0755u : 0640u);
    ::stat((out / "world/level.dat").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, keepExec ? 0644u : 0640u);
    ::stat((out / "world").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, keepExec ? 0755u : 0750u);
  }
}

// A file that shrinks while it is archived keeps the size its header
// announced, so the archive stays readable.
TEST(Tarball, ShrunkFileIsPadded) {
  TempDir t;
  std::ofstream(t / "f") << "abc";
  const std::string archive = t / "a.tar.gz";
  auto w = TarWriter::Open(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 6);
  ASSERT_TRUE(w);
  int fd = ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC);
  // The header announces 10 bytes for a file that holds 3.
  ASSERT_TRUE((*w)->AddFile("f", fd, 10, 0640, 0));
  ::close(fd);
  ASSERT_TRUE((*w)->Finish());
  TempDir out;
  ASSERT_TRUE(untarSafe(archive, out.path(), opts()));
  EXPECT_EQ(slurp(out / "f"), std::string("abc") + std::string(7, '\0'));
}

TEST(Tarball, HostileArchivesAreRefused) {
  struct Case {
    const char* what;
    std::string raw;
    std::string error;  // "" = accepted
  };
  // Limit 2048: "over the limit" writes 3000 bytes. "truncated data" announces 1500 bytes but only
  // one body block follows. The link cases pass only because their entries are skipped, so "lnk/x"
  // becomes a plain folder and file.
  const std::vector<Case> cases = {
      {"parent path", file("../evil", "x") + end(), "unsicherer Pfad im Archiv: ../evil"},
      {"parent inside", file("a/../../evil", "x") + end(), "unsicherer Pfad im Archiv: a/../../evil"},
      {"absolute path stays inside", file("/abs", "x") + end(), ""},
      {"link then write through it", block("lnk", '2', 0, "/tmp") + file("lnk/x", "x") + end(), ""},
      {"hard link skipped", block("hard", '1', 0, "/etc/shadow") + end(), ""},
      {"device skipped", block("dev", '3', 0) + end(), ""},
      {"bad header checksum", block("f", '0', 1, "", true) + body("x") + end(), "Archiv ist beschädigt"},
      {"truncated data", block("f", '0', 1500) + body("x"), "Archiv ist unvollständig"},
      {"over the limit", file("big", std::string(3000, 'b')) + end(), "zu groß"},
      {"unknown type", block("s", 'S', 0) + end(), "Archiv enthält einen unbekannten Eintragstyp: s"},
      {"file for the target itself", file("./", "x") + end(), "unsicherer Pfad im Archiv: ./"},
      {"pax path escapes",
       block("pax", 'x', 20) + body("20 path=../../etc/x\n") + file("harmless", "x") + end(),
       "unsicherer Pfad im Archiv: ../../etc/x"},
      {"broken pax record", block("pax", 'x', 5) + body("99 a\n") + file("f", "x") + end(), "Archiv ist beschädigt"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::create_directories(t / "out");
    gzipTo(t / "a.tar.gz", c.raw);
    auto r = untarSafe(t / "a.tar.gz", t / "out", opts(2048));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, c.error) << c.what;
    }
    // Nothing ever lands beside the target, and no link is made.
    EXPECT_FALSE(fs::exists(t / "evil")) << c.what;
    EXPECT_FALSE(fs::is_symlink(t / "out/lnk")) << c.what;
    EXPECT_FALSE(fs::exists(t / "out/hard")) << c.what;
  }
}

TEST(Tarball, LinkInTargetIsNotFollowed) {
  TempDir t;
  fs::create_directories(t / "out");
  fs::create_directories(t / "elsewhere");
  // A symlink sits where the archive expects a folder; unpacking must fail and write nothing into
  // the folder the symlink points to.
  fs::create_directory_symlink(t / "elsewhere", t / "out/world");
  gzipTo(t / "a.tar.gz", file("world/level.dat", "x") + end());
  auto r = untarSafe(t / "a.tar.gz", t / "out", opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "unsicherer Pfad im Archiv: world/level.dat");
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

TEST(Tarball, NotGzipIsRefused) {
  TempDir t;
  fs::create_directories(t / "out");
  // The same tar bytes, written without gzip.
  std::ofstream(t / "plain.tar") << file("f", "x") << end();
  auto r = untarSafe(t / "plain.tar", t / "out", opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "keine gültige .tar.gz-Datei");
}

}  // namespace
}  // namespace panel::game::agent

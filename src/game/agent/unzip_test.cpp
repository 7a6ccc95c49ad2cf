/*
 * Tests the unpacker on archives built with libzip, some of them patched at byte level: zip-slip
 * names, wrapper folders, link entries, links planted in the target, wrong declared sizes, CRC
 * mismatches, the size limit, duplicate names and broken archives. Each case runs in a fresh
 * temporary folder beside an "outside" folder whose tree must stay unchanged. Further tests check
 * file modes, the replacement of an existing file, and entryPath on its own.
 */
#include "game/agent/unzip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One entry of an archive built for a test.
struct zipItem {
  std::string name;
  std::string data;
  // For Link, data holds the link target text, and the entry is marked with the Unix link type.
  enum Kind { File, Dir, Link } kind = File;
};

// Writes a ZIP archive with libzip (stored unless deflate, so the raw bytes
// can be patched).
std::string buildZip(const std::vector<zipItem>& entries, bool deflate = false) {
  // mkstemps reserves a unique name with the four-character ".zip" suffix; the file is removed so
  // that libzip creates the archive itself.
  char t[] = "/tmp/unzip-test-XXXXXX.zip";
  int fd = ::mkstemps(t, 4);
  ::close(fd);
  ::unlink(t);
  int err = 0;
  zip_t* za = zip_open(t, ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  // the buffers are read at zip_close; they live until this function returns
  std::vector<std::unique_ptr<std::string>> keep;
  for (const auto& e : entries) {
    if (e.kind == zipItem::Dir) {
      zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // Each buffer is held on the heap so its data pointer stays put as keep grows; a string stored
    // directly in the vector could move its short-string buffer on reallocation.
    auto* copy = keep.emplace_back(std::make_unique<std::string>(e.data)).get();
    zip_source_t* src = zip_source_buffer(za, copy->data(), copy->size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // Stored entries keep their content as raw bytes in the archive, so replaceAll can alter it.
    zip_set_file_compression(za, idx, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e.kind == zipItem::Link) {
      // The file type and permissions go in the upper 16 bits, matching how describe reads them.
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream f(t, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  ::unlink(t);
  return s.str();
}

// Writes v little-endian, the byte order of ZIP header fields.
void put32(std::string& z, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Sets the declared uncompressed size of every entry in both the local
// headers and the central directory.
void patchSizes(std::string& z, uint32_t size) {
  // The uncompressed size sits at offset 22 of a local header and offset 24 of a central directory
  // header; both are patched so the two agree.
  for (size_t p = 0; (p = z.find("PK\x03\x04", p)) != std::string::npos; p += 4) put32(z, p + 22, size);
  for (size_t p = 0; (p = z.find("PK\x01\x02", p)) != std::string::npos; p += 4) put32(z, p + 24, size);
}

void replaceAll(std::string& z, const std::string& from, const std::string& to) {
  // The replacement has the same length as the original text, so every header offset stays valid;
  // moving past the inserted text keeps it from matching again.
  for (size_t p = 0; (p = z.find(from, p)) != std::string::npos; p += to.size()) z.replace(p, from.size(), to);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every path below root (relative, sorted), with "@" after links.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // The "@" mark shows a planted link was left in place rather than followed or replaced.
    if (it->is_symlink()) rel += "@";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Case {
  std::string what;
  std::string zip;
  std::string error;                // expected error text, "" for success
  int files = 0;                    // expected count on success
  std::vector<std::string> target;  // the target's tree afterwards
  // Runs before unpacking to plant links in the target or files outside it.
  std::function<void(const std::string& target, const std::string& outside)> prepare = nullptr;
  uint64_t limit = kMaxImageBytes;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // The directory entry is created but not counted, so two files.
  c.push_back({"wrapper folder removed",
               buildZip({{"survival/", "", zipItem::Dir},
                         {"survival/server.properties", "motd=x\n"},
                         {"survival/world/level.dat", "L"}}),
               "", 2, {"server.properties", "world", "world/level.dat"}});
  c.push_back({"top-level file: unpacked as it is",
               buildZip({{"server.properties", "p"}, {"world/", "", zipItem::Dir}, {"world/level.dat", "L"}}), "", 2,
               {"server.properties", "world", "world/level.dat"}});
  // A folder shared by every entry counts as a wrapper even without its own directory entry, so
  // the world's contents land at the top.
  c.push_back({"a single folder world is a wrapper too",
               buildZip({{"world/level.dat", "L"}, {"world/region/r.0.0.mca", "R"}}), "", 2,
               {"level.dat", "region", "region/r.0.0.mca"}});
  // The failure comes at the second entry, so the file written before it remains.
  c.push_back({"zip-slip with ../ stops",
               buildZip({{"server.properties", "p"}, {"../../etc/passwd", "root::0:0"}}),
               "unsicherer Pfad im Archiv: ../../etc/passwd", 0, {"server.properties"}});
  c.push_back({"inner .. that stays inside is cleaned",
               buildZip({{"server.properties", "p"}, {"a/../b", "B"}}), "", 2, {"b", "server.properties"}});
  // Both names share "w/", so the wrapper is "w/" and "../../y" remains, which leaves the target.
  c.push_back({"a name escaping after the wrapper is removed stops",
               buildZip({{"w/x", "x"}, {"w/../../y", "y"}}), "unsicherer Pfad im Archiv: w/../../y", 0, {"x"}});
  c.push_back({"absolute names land below the target",
               buildZip({{"/abs.txt", "A"}, {"server.properties", "p"}}), "", 2, {"abs.txt", "server.properties"}});
  c.push_back({"link entries are skipped and not counted",
               buildZip({{"server.properties", "p"}, {"plugins", "../../../etc", zipItem::Link},
                         {"evil", "/etc/shadow", zipItem::Link}}),
               "", 1, {"server.properties"}});
  c.push_back({"eula.txt at the top skipped, config/eula.txt written",
               buildZip({{"eula.txt", "eula=true"}, {"config/eula.txt", "x"}, {"a", "a"}}), "", 2,
               {"a", "config", "config/eula.txt"}});
  c.push_back({"three files and two folders count 3",
               buildZip({{"a/", "", zipItem::Dir}, {"b/", "", zipItem::Dir}, {"a/1", "1"}, {"b/2", "2"}, {"3", "3"}}),
               "", 3, {"3", "a", "a/1", "b", "b/2"}});
  {
    // The planted "world" link pointing outside is not followed, and the error names the entry as
    // unsafe; the link stays and outside is unchanged.
    Case k{"a folder link planted in the target is not followed",
           buildZip({{"server.properties", "p"}, {"world/level.dat", "L"}}),
           "unsicherer Pfad im Archiv: world/level.dat", 0, {"server.properties", "world@"}};
    k.prepare = [](const std::string& t, const std::string& out) { fs::create_directory_symlink(out, t + "/world"); };
    c.push_back(k);
  }
  {
    // The rename puts a regular file in place of the link, so the file outside keeps its content.
    Case k{"a file link planted in the target is replaced, not written through",
           buildZip({{"server.properties", "mine"}}), "", 1, {"server.properties"}};
    k.prepare = [](const std::string& t, const std::string& out) {
      std::ofstream(out + "/victim") << "untouched";
      fs::create_symlink(out + "/victim", t + "/server.properties");
    };
    c.push_back(k);
  }
  {
    // Deflated so the 5000 bytes compress, then declared as 10. The reader fails after 11 bytes,
    // and the empty expected tree shows no temporary file is left.
    std::string z = buildZip({{"big.bin", std::string(5000, 'x')}}, true);
    patchSizes(z, 10);  // declares 10 bytes, holds 5000
    c.push_back({"an entry longer than declared stops, nothing left", z, "big.bin: Inhalt ist länger als im Archiv angegeben",
                 0, {}});
  }
  {
    std::string z = buildZip({{"data.bin", "hello world"}});
    // The stored CRC still covers the old text, so the check at close fails.
    replaceAll(z, "hello world", "hellO world");
    c.push_back({"a CRC mismatch stops, nothing left", z, "Prüfsumme von data.bin im Archiv stimmt nicht", 0, {}});
  }
  {
    // With limit 1000 the declared 600 + 401 crosses it, so only "a" is written; 600 + 400 passes.
    Case k{"size bomb just over the limit stops before the crossing file",
           buildZip({{"a", std::string(600, 'a')}, {"b", std::string(401, 'b')}}),
           "Image ist entpackt größer als 20 GB", 0, {"a"}};
    k.limit = 1000;
    c.push_back(k);
    Case ok = k;
    ok.what = "exactly at the limit passes";
    ok.zip = buildZip({{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}});
    ok.error = "";
    ok.files = 2;
    ok.target = {"a", "b"};
    c.push_back(ok);
  }
  {
    std::string z = buildZip({{"a.txt", "first"}, {"b.txt", "second"}});
    // Renaming one entry gives both entries the same name; the archive is then refused as invalid.
    replaceAll(z, "b.txt", "a.txt");  // two entries of one name
    c.push_back({"duplicate names", z, "keine gültige ZIP-Datei", 0, {}});
  }
  c.push_back({"not an archive", "this is not a zip file", "keine gültige ZIP-Datei", 0, {}});
  {
    std::string z = buildZip({{"a", "aaaa"}, {"b", "bbbb"}});
    // Half an archive loses its central directory and is refused.
    c.push_back({"a truncated archive", z.substr(0, z.size() / 2), "keine gültige ZIP-Datei", 0, {}});
  }
  // A lone end-of-central-directory record, the signature plus 18 zero bytes, is a valid archive
  // with no entries and yields 0 files.
  c.push_back({"empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "", 0, {}});
  return c;
}

TEST(UnzipSafe, CraftedArchives) {
  for (const auto& k : cases()) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    std::string target = tmp.path() + "/target", outside = tmp.path() + "/outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    if (k.prepare) k.prepare(target, outside);
    // Taken after prepare, so files planted outside belong to the state that must not change.
    auto before = tree(outside);
    std::string zip = tmp.path() + "/image.zip";
    std::ofstream(zip, std::ios::binary) << k.zip;

    auto r = unzipSafeLimited(zip, target, k.limit);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, k.files);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, k.error);
    }
    EXPECT_EQ(tree(target), k.target);  // also: no temporary file left behind
    EXPECT_EQ(tree(outside), before);
    // Present only in the replaced-link case; its text shows nothing was written through the link.
    if (fs::exists(outside + "/victim")) {
      EXPECT_EQ(readFile(outside + "/victim"), "untouched");
    }
  }
}

TEST(UnzipSafe, ModesContentAndReplacement) {
  // A fixed umask makes the checked modes independent of the caller; the old one is restored at
  // the end.
  mode_t old = ::umask(022);
  TempDir tmp;
  std::string zip = tmp.path() + "/image.zip";
  std::ofstream(zip, std::ios::binary) << buildZip({{"server.properties", "motd=neu\n"}, {"world/level.dat", "L"}});
  // An existing file in the target must be replaced by the archive's version.
  std::ofstream(tmp.path() + "/server.properties") << "motd=alt\n";
  ASSERT_TRUE(unzipSafe(zip, tmp.path()));
  EXPECT_EQ(readFile(tmp.path() + "/server.properties"), "motd=neu\n");
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() + "/world/level.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((tmp.path() + "/world").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ::umask(old);
}

TEST(UnzipSafe, EntryPaths) {
  struct {
    // Cleaning makes "./a//b/" into "a/b" and "a/.." into "", while "w/../x" with wrapper "w/"
    // keeps "../x" and is unsafe.
    std::string name, wrapper, want;  // want "!" = unsafe
  } cases[] = {
      {"a/b", "", "a/b"},         {"./a//b/", "", "a/b"}, {"w/", "w/", ""},   {"w/x", "w/", "x"},
      {"/etc/passwd", "", "etc/passwd"}, {"..", "", "!"},  {"a/../..", "", "!"}, {"../x", "", "!"},
      {"w/../x", "w/", "!"},      {"a/..", "", ""},
  };
  for (const auto& c : cases) {
    auto r = entryPath(c.name, c.wrapper);
    if (c.want == "!") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, "unsicherer Pfad im Archiv: " + c.name);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace panel::game::agent

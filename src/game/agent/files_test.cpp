// The file manager on real folders: what a game user may plant in its server
// folder (links to /etc/shadow and to a folder outside, a hard link to a file
// outside, a FIFO, a device, a name with a line break) against every file
// operation, with the resolver on openat2 and on the O_NOFOLLOW walk. Nothing
// outside the server folder may be read, written, listed, moved or removed,
// and nothing may block.
#include "game/agent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/fdpass.h"
#include "agent/jobs.h"
#include "agent/registry.h"
#include "core/fsutil.h"
#include "core/json.h"
#include "game/agent/tarball.h"
#include "game/agent/unzip.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using panel::testing::ScopedEnv;
using panel::testing::TempDir;

constexpr const char* kID = "abc123";
constexpr const char* kSecret = "GEHEIM-ausserhalb";

// Writes data to path as raw bytes, replacing any file there; a failed open is not reported, so
// the content checks that follow catch it.
void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
// Returns the whole file as raw bytes, or an empty string if it cannot be opened.
std::string get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Everything about a tree that an operation could change: names, types,
// modes, owners, sizes, contents.
std::string snapshot(const std::string& dir) {
  // The entry list comes from recursive_directory_iterator, which does not descend through links
  // to folders by default, so a link inside the tree is recorded as an entry and not walked.
  std::string out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a link itself rather than its target, and the inode number makes a replaced
    // entry show up even when its name, mode and size stay the same.
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    out += it->path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_ino);
    if (S_ISREG(st.st_mode)) out += " " + get(it->path());
    out += "\n";
  }
  return out;
}

// stat follows links and returns "-" if the path is missing. Modification time to the nanosecond
// and change time are included, so any write, chmod or chown of /etc/shadow changes the line even
// when its content cannot be read.
std::string statLine(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return "-";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec);
}

// A server folder beside an outside folder, both in a fresh temporary tree.
class filesFixture {
 public:
  // tmp_, env_ and root_ are built in declaration order, so PANEL_SRV points at the fresh tree and
  // the server folder exists before openServerRoot runs; value() throws and fails the test if the
  // root cannot be opened.
  filesFixture() : env_("PANEL_SRV", tmp_.path()) {
    fs::create_directories(dir());
    fs::create_directories(outside() + "/inner");
    put(outside() + "/secret.txt", kSecret);
    put(outside() + "/inner/x.txt", kSecret);
    // Both outside files hold kSecret, so finding that text in any reply or archive proves an
    // outside read.
    root_ = openServerRoot(kID).value();
  }
  std::string dir() const { return tmp_ / "servers/" + kID; }
  std::string outside() const { return tmp_ / "outside"; }
  int root() const { return root_.fd; }

 private:
  TempDir tmp_;
  ScopedEnv env_;
  Fd root_;
};

// One thing a server user could create in the folder, named so that every op can be aimed at it.
struct trap {
  const char* name;  // the planted entry's name in the server folder
  std::function<bool(const filesFixture&)> plant;  // false: cannot be planted here
};

// The device and hard link may fail without privileges or across file systems, and then plant
// returns false; the name with a line break is written as a plain file and always counts as
// planted.
const std::vector<trap>& traps() {
  static const std::vector<trap> t = {
      {"shadow", [](const filesFixture& f) { return ::symlink("/etc/shadow", (f.dir() + "/shadow").c_str()) == 0; }},
      {"outdir", [](const filesFixture& f) { return ::symlink(f.outside().c_str(), (f.dir() + "/outdir").c_str()) == 0; }},
      {"hard",
       [](const filesFixture& f) { return ::link((f.outside() + "/secret.txt").c_str(), (f.dir() + "/hard").c_str()) == 0; }},
      {"fifo", [](const filesFixture& f) { return ::mkfifo((f.dir() + "/fifo").c_str(), 0600) == 0; }},
      {"dev",
       [](const filesFixture& f) { return ::mknod((f.dir() + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
      {"bad\nname", [](const filesFixture& f) {
         put(f.dir() + "/bad\nname", "x");
         return true;
       }},
  };
  return t;
}

// Reads a framed stream (agent/fdpass.h) from fd; ok tells whether it ended
// complete.
std::string unframe(int fd, bool* ok) {
  // The pipe is read to EOF before any frame is parsed, so the writer must have closed its end
  // first.
  std::string all, out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  *ok = false;
  size_t i = 0;
  // Each frame is a 4-byte big-endian length and then that many bytes: 00 00 00 03 'a' 'b' 'c' 00
  // 00 00 00 yields "abc" with ok true. A zero length marks a complete end, kFrameFailed ends
  // without ok, and a stream that just stops leaves ok false.
  while (i + 4 <= all.size()) {
    uint32_t len = (uint32_t(uint8_t(all[i])) << 24) | (uint32_t(uint8_t(all[i + 1])) << 16) |
                   (uint32_t(uint8_t(all[i + 2])) << 8) | uint8_t(all[i + 3]);
    i += 4;
    if (len == 0) {
      *ok = true;
      break;
    }
    if (len == panel::agent::kFrameFailed) break;
    // append clamps len to the bytes left, so a frame cut short adds what arrived and ends the
    // loop.
    out.append(all, i, len);
    i += len;
  }
  return out;
}

// A ZIP of the folder path written through a pipe and read back.
std::string zipOf(int root, const std::string& path, bool* ok, Status* st) {
  // The reader thread drains the pipe while zipFolder writes, so a ZIP bigger than the pipe buffer
  // cannot stall the writer; the write end is closed afterwards so the reader sees EOF, and join
  // runs before out is used.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::string out;
  std::thread reader([&] { out = unframe(p[0], ok); });
  *st = zipFolder(root, path, p[1]);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  return out;
}

// Polls job.get up to 500 times, 10 ms apart, which is about 5 seconds, and returns the first
// reply that no longer says "running"; Lookup must already hold job.get, which RegisterJobActions
// provides.
std::string waitJob(const std::string& id) {
  for (int i = 0; i < 500; ++i) {
    auto r = (*panel::agent::Lookup("job.get"))(R"({"id":")" + id + R"("})");
    if (r && r->find("\"running\"") == std::string::npos) return *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "timeout";
}

// Every file operation, each aimed at one planted entry (or at a path
// through it).
struct op {
  const char* name;
  std::function<std::string(const filesFixture&, const std::string& t)> run;  // what came back
};

// Turns any Status or Result into "ok" or its error text, so every op reports one comparable
// string.
std::string text(const Status& s) { return s ? "ok" : s.error().text; }
template <class T>
std::string text(const Result<T>& r) {
  return r ? "ok" : r.error().text;
}

const std::vector<op>& ops() {
  static const std::vector<op> o = {
      {"list", [](const filesFixture& f, const std::string& t) { return text(listFiles(f.root(), t)); }},
      {"list-below", [](const filesFixture& f, const std::string& t) { return text(listFiles(f.root(), t + "/inner")); }},
      {"read",
       [](const filesFixture& f, const std::string& t) {
         // A successful read returns the content itself, so a leaked secret or shadow line shows
         // up in the checks.
         auto r = readText(f.root(), t);
         return r ? "ok:" + r->Content : r.error().text;
       }},
      {"read-below", [](const filesFixture& f, const std::string& t) { return text(readText(f.root(), t + "/secret.txt")); }},
      {"write-new", [](const filesFixture& f, const std::string& t) { return text(writeText(f.root(), t, "neu", "")); }},
      {"write-over",
       [](const filesFixture& f, const std::string& t) {
         // with the version of the outside file's content, as a panel that
         // guessed it would send
         auto v = writeText(f.root(), "probe.txt", kSecret, "");
         // probe.txt holds the outside file's content, so its version is the one a panel that
         // guessed the content would send; the stale-save check then cannot be what stops the
         // write.
         return text(writeText(f.root(), t, "überschrieben", v ? v->Version : ""));
       }},
      {"write-below", [](const filesFixture& f, const std::string& t) { return text(writeText(f.root(), t + "/neu.txt", "x", "")); }},
      {"mkdir-below", [](const filesFixture& f, const std::string& t) { return text(makeFolder(f.root(), t + "/sub")); }},
      {"move", [](const filesFixture& f, const std::string& t) { return text(moveEntry(f.root(), t, "moved")); }},
      {"move-below",
       [](const filesFixture& f, const std::string& t) { return text(moveEntry(f.root(), t + "/secret.txt", "stolen")); }},
      {"move-into",
       [](const filesFixture& f, const std::string& t) {
         // The file exists in the server folder, so only the target path through the trap can make
         // this move fail.
         put(f.dir() + "/mine.txt", "mine");
         return text(moveEntry(f.root(), "mine.txt", t + "/mine.txt"));
       }},
      {"delete", [](const filesFixture& f, const std::string& t) { return text(deleteEntry(f.root(), t)); }},
      {"delete-below",
       [](const filesFixture& f, const std::string& t) { return text(deleteEntry(f.root(), t + "/secret.txt")); }},
      {"download",
       [](const filesFixture& f, const std::string& t) {
         FileDownload info;
         return text(openForDownload(f.root(), t, &info));
       }},
      {"zip",
       [](const filesFixture& f, const std::string& t) {
         bool ok = false;
         Status st;
         std::string z = zipOf(f.root(), t, &ok, &st);
         // The ZIP bytes are searched directly, because zipFolder may report success while having
         // packed outside content.
         if (z.find(kSecret) != std::string::npos) return std::string("LEAK");
         return text(st);
       }},
      {"upload-over",
       [](const filesFixture& f, const std::string& t) {
         // Announces 3 bytes with overwrite allowed and then sends exactly 3, so the upload is
         // complete and only the target path decides the result.
         auto r = openUpload(kID, t, 3, true);
         if (!r) return r.error().text;
         EXPECT_EQ(WriteAll(r->first.fd, "neu"), 0);
         return text(finishUpload(kID, r->second));
       }},
      {"upload-below", [](const filesFixture& f, const std::string& t) { return text(openUpload(kID, t + "/up.bin", 3, true)); }},
      {"unpack-from",
       [](const filesFixture& f, const std::string& t) {
         // The path goes through json::Marshal because the line-break trap name must be escaped in
         // JSON.
         std::string p = "{\"id\":\"" + std::string(kID) + "\",\"path\":" + json::Marshal(t + "/a.zip") + ",\"dest\":\"\"}";
         return text(filesUnpackAction(panel::agent::Host(), false, p));
       }},
      {"unpack-into",
       [](const filesFixture& f, const std::string& t) {
         bool ok = false;
         Status st;
         // A real ZIP is built from "in", the folder the test creates for each pair, so only the
         // trap given as dest can make the unpack fail; the result is only final once the job has
         // finished.
         put(f.dir() + "/in/a.txt", "a");
         std::string z = zipOf(f.root(), "in", &ok, &st);
         std::ofstream(f.dir() + "/a.zip", std::ios::binary) << z;
         std::string p = "{\"id\":\"" + std::string(kID) + "\",\"path\":\"a.zip\",\"dest\":" + json::Marshal(t) + "}";
         auto r = filesUnpackAction(panel::agent::Host(), false, p);
         if (!r) return r.error().text;
         std::string job = waitJob(r->Job);
         return job.find("\"done\"") != std::string::npos ? std::string("ok") : job;
       }},
  };
  return o;
}

// The parameter picks the path resolver: true for openat2, false for the O_NOFOLLOW walk; TearDown
// switches back to openat2 so later tests run on it.
class FilesTraps : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setFilesOpenat2ForTest(GetParam());
    // Registers job.get, which waitJob needs for the unpack ops.
    panel::agent::RegisterJobActions();
  }
  void TearDown() override { setFilesOpenat2ForTest(true); }
};

TEST_P(FilesTraps, NothingOutsideIsReachedWhateverWasPlanted) {
  // Taken once before all pairs, so a change by any pair is caught by every later comparison.
  const std::string shadowBefore = statLine("/etc/shadow");
  for (const auto& t : traps()) {
    for (const auto& o : ops()) {
      SCOPED_TRACE(std::string("trap ") + t.name + ", " + o.name);
      // A fresh fixture for each trap and op pair, so no pair sees what an earlier one planted,
      // moved or wrote.
      filesFixture f;
      fs::create_directories(f.dir() + "/in");
      if (!t.plant(f)) {
        GTEST_LOG_(INFO) << "cannot plant " << t.name << " here";
        continue;
      }
      const std::string before = snapshot(f.outside());
      auto start = std::chrono::steady_clock::now();
      std::string got = o.run(f, t.name);
      // Five seconds is far above a normal run; going over it means something opened the FIFO or
      // device and waited.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "blocked";
      EXPECT_EQ(snapshot(f.outside()), before);
      EXPECT_EQ(statLine("/etc/shadow"), shadowBefore);
      EXPECT_EQ(got.find(kSecret), std::string::npos) << got;
      // "root:" would be the start of a shadow file line if the link to /etc/shadow had been
      // followed.
      EXPECT_EQ(got.find("root:"), std::string::npos) << got;
      EXPECT_NE(got, "LEAK");
      const std::string op = o.name;
      // Content and writes never go through a trap; only the planted entry
      // itself may be renamed, replaced or removed, unless its name is one
      // the file actions never take.
      const bool mayPass =
          (op == "move" || op == "delete" || op == "upload-over") && std::string(t.name) != "bad\nname";
      // For move, delete and upload-over on a trap, success may only mean the planted entry itself
      // was renamed, removed or replaced; every other op has to refuse.
      if (!mayPass) EXPECT_NE(got, "ok");
      // Even a read reported without "ok" must not begin with "ok:", which would mean content came
      // back.
      if (op == "read") EXPECT_EQ(got.rfind("ok:", 0), std::string::npos) << got;
    }
  }
}

// Runs the trap suite once per resolver, named "openat2" and "walk".
INSTANTIATE_TEST_SUITE_P(Resolver, FilesTraps, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "openat2" : "walk"; });

TEST(Files, ListingShowsPlantedEntriesSafely) {
  filesFixture f;
  // Planting errors are ignored; the checks below assume the links, FIFO and odd name were
  // created.
  for (const auto& t : traps()) t.plant(f);
  fs::create_directories(f.dir() + "/world");
  put(f.dir() + "/server.properties", "motd=x\n");
  auto l = listFiles(f.root(), "");
  ASSERT_TRUE(l) << l.error().text;
  ASSERT_FALSE(l->Entries.empty());
  // "world" is the only real folder here and has to be the first entry.
  EXPECT_EQ(l->Entries[0].Name, "world");
  std::map<std::string, FileEntry> by;
  // operator[] would default-construct an entry for a name that is missing, so the odd name's
  // presence is asserted before its fields are read.
  for (const auto& e : l->Entries) by[e.Name] = e;
  EXPECT_EQ(by["shadow"].Type, "link");
  EXPECT_EQ(by["outdir"].Type, "link");
  EXPECT_EQ(by["fifo"].Type, "other");
  // "motd=x\n" is 7 bytes.
  EXPECT_EQ(by["server.properties"].Size, 7u);
  // The line break in the name appears as the bytes in this key, and Odd marks the entry so it can
  // be shown but not acted on.
  ASSERT_TRUE(by.count("bad\xEF\xBF\xBDname"));
  EXPECT_TRUE(by["bad\xEF\xBF\xBDname"].Odd);
  EXPECT_FALSE(by["server.properties"].Odd);
}

TEST(Files, PathsAreChecked) {
  // Each of these is refused: parent or current-folder parts, empty parts, control characters and
  // malformed UTF-8 sequences.
  for (const char* bad : {"..", "a/../b", "./a", "a//b", "a\nb", "a\x7f", "a\xc2\x85", "\xff", "a/\xe2\x80"}) {
    EXPECT_FALSE(splitRelPath(bad)) << bad;
  }
  // Leading and trailing slashes are dropped, so "/welt/region/" gives two parts, and an empty
  // path gives no parts, meaning the server folder itself.
  EXPECT_EQ(splitRelPath("/welt/region/")->size(), 2u);
  EXPECT_TRUE(splitRelPath("")->empty());
  EXPECT_TRUE(splitRelPath("Ümläute und Leerzeichen.txt"));
  // A single part of 256 bytes is too long.
  EXPECT_FALSE(splitRelPath(std::string(256, 'a')));
  // The server ID itself cannot be used to climb out of the servers folder.
  EXPECT_FALSE(openServerRoot("../etc"));
}

TEST(Files, EditorKeepsBytesAndRefusesAStaleSave) {
  filesFixture f;
  const std::string crlf = "motd=Grüße\r\nmax-players=20\r\n";
  put(f.dir() + "/server.properties", crlf);
  ::chmod((f.dir() + "/server.properties").c_str(), 0604);
  auto r = readText(f.root(), "server.properties");
  ASSERT_TRUE(r) << r.error().text;
  // CRLF line ends and non-ASCII bytes come back unchanged.
  EXPECT_EQ(r->Content, crlf);

  const std::string edited = "motd=Hallo\r\nmax-players=20\r\n";
  // The version from the read shows the file is unchanged since then, so the save goes ahead.
  auto w = writeText(f.root(), "server.properties", edited, r->Version);
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_EQ(get(f.dir() + "/server.properties"), edited);
  EXPECT_EQ(fs::status(f.dir() + "/server.properties").permissions(), fs::perms(0604));

  // A second save from the first read: someone changed it meanwhile.
  auto stale = writeText(f.root(), "server.properties", "motd=alt\n", r->Version);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().text.find("inzwischen geändert"), std::string::npos);
  EXPECT_EQ(get(f.dir() + "/server.properties"), edited);

  // An empty version means "create new" and fails if the file exists; a NUL byte marks content as
  // binary and is refused.
  EXPECT_FALSE(writeText(f.root(), "server.properties", "x", ""));  // a new file must not exist yet
  EXPECT_TRUE(writeText(f.root(), "neu.txt", "x", ""));
  EXPECT_FALSE(writeText(f.root(), "bin.txt", std::string("a\0b", 3), ""));

  // One byte over kMaxTextBytes is refused, as is a file that is not valid UTF-8.
  put(f.dir() + "/big.log", std::string(kMaxTextBytes + 1, 'a'));
  EXPECT_FALSE(readText(f.root(), "big.log"));
  put(f.dir() + "/latin1.txt", "Gr\xfc\xdf" "e");
  EXPECT_FALSE(readText(f.root(), "latin1.txt"));
}

TEST(Files, FoldersMoveAndDelete) {
  filesFixture f;
  ASSERT_TRUE(makeFolder(f.root(), "plugins"));
  // Creating a folder that already exists fails.
  EXPECT_FALSE(makeFolder(f.root(), "plugins"));
  put(f.dir() + "/a.jar", "jar");
  ASSERT_TRUE(moveEntry(f.root(), "a.jar", "plugins/a.jar"));
  EXPECT_EQ(get(f.dir() + "/plugins/a.jar"), "jar");
  put(f.dir() + "/b.jar", "b");
  EXPECT_FALSE(moveEntry(f.root(), "b.jar", "plugins/a.jar"));  // never replaces
  // A folder cannot be moved into itself, and an empty source would mean the server folder itself.
  EXPECT_FALSE(moveEntry(f.root(), "plugins", "plugins/inner"));
  EXPECT_FALSE(moveEntry(f.root(), "", "x"));

  // The tree mixes a link to the outside folder, a FIFO and an odd name, so deletion must remove
  // links without following them and must not open the FIFO.
  fs::create_directories(f.dir() + "/world/region/deep/er");
  put(f.dir() + "/world/region/r.0.0.mca", "r");
  ::symlink(f.outside().c_str(), (f.dir() + "/world/region/out").c_str());
  ::mkfifo((f.dir() + "/world/region/deep/p").c_str(), 0600);
  put(f.dir() + "/world/odd\nname", "x");
  const std::string before = snapshot(f.outside());
  ASSERT_TRUE(deleteEntry(f.root(), "world"));
  EXPECT_FALSE(fs::exists(f.dir() + "/world"));
  EXPECT_EQ(snapshot(f.outside()), before);
  EXPECT_FALSE(deleteEntry(f.root(), ""));
  // A missing entry gives ErrorKind::NotFound, not a general failure.
  EXPECT_EQ(deleteEntry(f.root(), "fehlt").error().kind, ErrorKind::NotFound);
}

TEST(Files, UploadTakesExactlyTheAnnouncedSize) {
  filesFixture f;
  auto r = openUpload(kID, "plugins-neu.jar", 5, false);
  ASSERT_TRUE(r) << r.error().text;
  // Exactly the announced 5 bytes are written, so the upload completes; a token can be finished
  // only once.
  EXPECT_EQ(WriteAll(r->first.fd, "hallo"), 0);
  ASSERT_TRUE(finishUpload(kID, r->second));
  EXPECT_EQ(get(f.dir() + "/plugins-neu.jar"), "hallo");
  EXPECT_FALSE(finishUpload(kID, r->second));  // once only

  // Without overwrite an upload to an existing name is refused.
  EXPECT_FALSE(openUpload(kID, "plugins-neu.jar", 1, false));  // exists
  auto shortUp = openUpload(kID, "kurz.bin", 10, false);
  ASSERT_TRUE(shortUp);
  // Three of ten announced bytes: finishing fails and no file appears under the target name.
  EXPECT_EQ(WriteAll(shortUp->first.fd, "abc"), 0);
  auto s = finishUpload(kID, shortUp->second);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("unvollständig"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.dir() + "/kurz.bin"));

  auto ab = openUpload(kID, "weg.bin", 1, false);
  ASSERT_TRUE(ab);
  // The token only works together with the server it was opened for.
  EXPECT_FALSE(finishUpload("zzz999", ab->second));  // another server's token
  ASSERT_TRUE(abortUpload(kID, ab->second));
  // After abort no temporary upload file is left in the server folder.
  for (const auto& e : fs::directory_iterator(f.dir())) {
    EXPECT_EQ(e.path().filename().string().find(".redazedivu-upload-"), std::string::npos);
  }
  EXPECT_FALSE(openUpload(kID, "riesig.bin", kMaxUploadBytes + 1, false));
  // 1 << 50 bytes (1 PiB) is below no sensible free space, so the space check refuses it.
  EXPECT_FALSE(openUpload(kID, "voll.bin", uint64_t{1} << 50, false));  // no space for it
}

TEST(Files, FolderZipUnpacksToTheSameTree) {
  filesFixture f;
  fs::create_directories(f.dir() + "/world/region");
  // 100000 bytes make a stream much longer than one small frame.
  put(f.dir() + "/world/level.dat", std::string(100000, 'L'));
  put(f.dir() + "/world/region/r.0.0.mca", "region");
  put(f.dir() + "/world/ümlaut.txt", "ü");
  ::symlink("/etc/shadow", (f.dir() + "/world/shadow").c_str());
  bool ok = false;
  Status st;
  std::string z = zipOf(f.root(), "world", &ok, &st);
  ASSERT_TRUE(st) << st.error().text;
  ASSERT_TRUE(ok);
  TempDir out;
  put(out / "w.zip", z);
  // The limit of 1 << 30 bytes (1 GiB) is far above the test tree.
  auto n = unzipSafeLimited(out / "w.zip", out.path(), 1 << 30);
  ASSERT_TRUE(n) << n.error().text;
  // the image rules take the wrapper folder "world/" off
  EXPECT_EQ(get(out / "level.dat"), std::string(100000, 'L'));
  EXPECT_EQ(get(out / "region/r.0.0.mca"), "region");
  EXPECT_EQ(get(out / "ümlaut.txt"), "ü");
  // The link to /etc/shadow is not packed at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "shadow")));
}

TEST(Files, UnpackGivesEntriesToTheFolderOwnerAndChecksSpace) {
  filesFixture f;
  panel::agent::RegisterJobActions();
  fs::create_directories(f.dir() + "/src/sub");
  put(f.dir() + "/src/sub/a.txt", "a");
  bool ok = false;
  Status st;
  put(f.dir() + "/pack.zip", zipOf(f.root(), "src", &ok, &st));
  ASSERT_TRUE(ok);
  // Needs root; filesUnpackAction reads the owner from the server folder with fstat, so 4321 has
  // to appear on every entry it creates.
  ASSERT_EQ(::chown(f.dir().c_str(), 4321, 4321), 0);
  fs::create_directories(f.dir() + "/ziel");
  Machine& m = panel::agent::Host();
  auto r = filesUnpackAction(m, false, R"({"id":"abc123","path":"pack.zip","dest":"ziel"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(waitJob(r->Job).find("\"done\""), std::string::npos);
  EXPECT_EQ(get(f.dir() + "/ziel/src/sub/a.txt"), "a");
  struct stat s{};
  ::stat((f.dir() + "/ziel/src/sub/a.txt").c_str(), &s);
  EXPECT_EQ(s.st_uid, 4321u);
  ::stat((f.dir() + "/ziel/src/sub").c_str(), &s);
  // The folder the unpack created is owned by 4321 too, not only the file.
  EXPECT_EQ(s.st_uid, 4321u);
  // A path without .zip, .tar.gz or .tgz is refused before any job starts.
  EXPECT_FALSE(filesUnpackAction(m, false, R"({"id":"abc123","path":"src/sub/a.txt","dest":""})"));
}

}  // namespace
}  // namespace panel::game::agent

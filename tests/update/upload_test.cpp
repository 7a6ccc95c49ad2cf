// Uploading update packages through the real panel over HTTPS: a test build
// that trusts the throw-away key, packages signed with it, multipart bodies
// as a browser sends them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../web/api_harness.h"
#include "update/packer.h"

namespace panel::webtest {
namespace {

namespace fs = std::filesystem;
// Password given to the admin account in SetUp and used again for the login that follows it.
constexpr const char* kPw = "geheim-und-lang";
// form() writes this boundary around the part, and upload() names it in the Content-Type header;
// both must use the same value or the panel cannot split the body.
constexpr const char* kBoundary = "----formgrenze7MA4YWxkTrZu0gW";

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A full package of the given level signed with the test key.
std::string package(int64_t level) {
  update::Manifest m;
  m.Name = "redazedivu";
  m.Type = "full";
  // The version is derived from the level, e.g. level 18 gives "0.10.3"; the tests only check the
  // level itself, in the reply's "level" field.
  m.Version = "0.10." + std::to_string(level - 15);
  m.Level = level;
  // Signs the manifest and the one entry with the key file named by TESTKEY_PEM; a failure is
  // recorded with its error text.
  auto es = update::pack::PackageEntries(m, {{"bin/redazedivu-amd64", "panel"}}, slurp(TESTKEY_PEM));
  EXPECT_TRUE(es) << es.error().text;
  // The zip goes through a temporary file named after the process id, so concurrent test processes
  // do not collide; it is read back and removed, so only the bytes leave this function.
  std::string path = fs::temp_directory_path() / ("upload-pkg-" + std::to_string(::getpid()) + ".zip");
  EXPECT_TRUE(update::pack::WriteZip(path, *es));
  std::string bytes = slurp(path);
  fs::remove(path);
  return bytes;
}

// Builds a one-part multipart/form-data body as a browser sends it: the boundary line, a
// disposition naming the field and file, the zip content type, a blank line, the data, and the
// closing boundary ending in "--".
std::string form(const std::string& field, const std::string& filename, const std::string& data) {
  return std::string("--") + kBoundary + "\r\n" + "Content-Disposition: form-data; name=\"" + field +
         "\"; filename=\"" + filename + "\"\r\nContent-Type: application/zip\r\n\r\n" + data + "\r\n--" +
         kBoundary + "--\r\n";
}

class Upload : public ::testing::Test {
 protected:
  // Every test gets a fresh panel. The store holding the admin is written before the process
  // starts, and Login runs only after Start has seen the health check answer, so cookie_ holds a
  // live session.
  void SetUp() override {
    p_.exe = TEST_EXE17;
    p_.WriteStore(Panel::WithAdmin(kPw));
    p_.Start();
    cookie_ = p_.Login("admin", kPw);
  }
  // Setting Content-Type here keeps Panel::Do from adding its JSON default. Passing with_session
  // false leaves the cookie off, to exercise the path without a session.
  Reply upload(const std::string& body, bool with_session = true) {
    Call c;
    c.method = "POST";
    c.path = "/api/updates/upload";
    c.body = body;
    c.headers = {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary};
    if (with_session) c.cookie = cookie_;
    return p_.Do(c);
  }
  // Lists the names in data/updates, sorted so comparisons do not depend on directory order; a
  // directory that does not exist yet counts as empty.
  std::vector<std::string> stored() {
    std::vector<std::string> names;
    if (fs::exists(p_.Dir("data/updates")))
      for (const auto& e : fs::directory_iterator(p_.Dir("data/updates"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Panel p_;
  std::string cookie_;
};

TEST_F(Upload, StoresACheckedPackageUnderACleanName) {
  const std::string pkg = package(18);
  // The browser-style path loses its directory, and each space or parenthesis becomes an
  // underscore: "My Update (1).zip" turns into "My_Update__1_.zip".
  auto r = upload(form("file", "C:/Downloads/My Update (1).zip", pkg));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("file":"My_Update__1_.zip")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("level":18)"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("blocked"), std::string::npos) << r.body;
  EXPECT_EQ(stored(), (std::vector<std::string>{"My_Update__1_.zip"}));  // no spool file left
  EXPECT_EQ(slurp(p_.Dir("data/updates/My_Update__1_.zip")), pkg);
}

// The panel runs TEST_EXE17, and a package of level 17 comes back with a "blocked" note starting
// "Stand 17", yet the file is still kept under its own name.
TEST_F(Upload, InstalledLevelIsKeptButBlocked) {
  auto r = upload(form("file", "update-17.zip", package(17)));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("blocked":"Stand 17 (Version )"), std::string::npos) << r.body;
  EXPECT_EQ(stored(), (std::vector<std::string>{"update-17.zip"}));
}

// Each malformed upload gets a 400 and leaves data/updates empty. An empty expected error means
// only the status is checked.
TEST_F(Upload, Refusals) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"not a zip name", form("file", "notes.txt", "x"), 400, "bitte eine .zip-Datei hochladen"},
      {"no file field", form("other", "a.zip", "x"), 400, "keine Datei empfangen (max. 300 MB)"},
      {"cut short", form("file", "a.zip", "x").substr(0, 120), 400, "keine Datei empfangen (max. 300 MB)"},
      {"empty body", "", 400, "keine Datei empfangen (max. 300 MB)"},
      {"not a package", form("file", "kaputt.zip", "PK\x03\x04 kein Archiv"), 400, ""},
  };
  // All cases run against one panel in turn, so the emptiness check after each one also shows that
  // no case left a file behind for the next.
  for (const auto& c : cases) {
    auto r = upload(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    }
    EXPECT_EQ(stored(), std::vector<std::string>{}) << c.name;  // nothing kept, no spool file
  }
  // Without a session the body is not taken at all.
  auto r = upload(form("file", "a.zip", package(18)), false);
  // Refused with 401 and nothing stored, even though the body held a valid signed package.
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

}  // namespace
}  // namespace panel::webtest

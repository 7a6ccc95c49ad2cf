/*
 * Tests installImage end to end against a fake catalogue that serves a zip from a temporary vendor
 * folder. One real server folder is used for three runs in order: a good install, a wrong
 * checksum, and a download that is not a zip. Each run gets its own log writer, so each log and
 * error can be checked on its own.
 */
#include "game/agent/images.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "agent/machine.h"
#include "core/random.h"
#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::game::agent {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Collects everything installImage writes, so the progress lines can be compared as one string.
struct logWriter : panel::agent::Writer {
  std::string text;
  void Write(std::string_view b) override { text += b; }
};

// The expected checksum in the form installImage is given: SHA-256 of the bytes as lowercase hex.
std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// A small image: a wrapper folder with settings, a world file and a folder.
std::string imageZip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  static const std::string props = "motd=Image\nserver-port=1\n", level = "LEVEL";
  // Everything sits under one wrapper folder. The test expects the files to land directly in the
  // server folder, without that wrapper.
  zip_dir_add(za, "survival/", 0);
  zip_file_add(za, "survival/server.properties", zip_source_buffer(za, props.data(), props.size(), 0), 0);
  zip_file_add(za, "survival/world/level.dat", zip_source_buffer(za, level.data(), level.size(), 0), 0);
  // A one-byte eula.txt. The test expects it not to be unpacked, so the reported count is 2 files,
  // not 3.
  zip_file_add(za, "survival/eula.txt", zip_source_buffer(za, level.data(), 1, 0), 0);
  zip_close(za);
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(InstallImage, FromTheVendorIntoTheServerFolder) {
  TempDir t;
  const std::string id = "0123456789abcdef";
  fs::create_directories(t.path() + "/vendor/images/" + id);
  std::string zip = imageZip(t.path() + "/vendor/images/" + id + "/download");
  testing::FakeCatalogue vendor({"--dir", t.path() + "/vendor"});
  // The variable ends in a slash, yet the expected log line has a single slash before "images". So
  // no doubled slash may show up in the URL.
  ScopedEnv url("PANEL_VENDOR_URL", vendor.base() + "/");
  // A real machine is used because the unpacked files are checked on disk.
  panel::agent::RealMachine m;  // unzipSafe writes the real folder
  const std::string dir = t.path() + "/server";
  fs::create_directories(dir);

  logWriter w;
  ASSERT_TRUE(installImage(m, id, sha256(zip), dir, w)) << w.text;
  EXPECT_TRUE(w.text.starts_with("Image wird geladen \u2026\nLade " + vendor.base() + "/images/" + id +
                                 "/download \u2026\n"))
      << w.text;
  EXPECT_TRUE(w.text.ends_with(", Prüfsumme ok\nImage entpackt (2 Dateien)\n")) << w.text;
  EXPECT_TRUE(fs::is_regular_file(dir + "/server.properties"));
  EXPECT_TRUE(fs::is_regular_file(dir + "/world/level.dat"));
  EXPECT_FALSE(fs::exists(dir + "/eula.txt"));
  EXPECT_FALSE(fs::exists(dir + "/.image.zip")) << "the archive is removed";

  logWriter bad;
  // 64 hex digits that do not match the served archive, so the download step fails before anything
  // is unpacked.
  auto st = installImage(m, id, std::string(64, 'a'), t.path() + "/server", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Image: Prüfsumme des Downloads stimmt nicht");

  // Replaces the served file, so the next download passes its checksum but cannot be unpacked.
  std::ofstream(t.path() + "/vendor/images/" + id + "/download", std::ios::trunc) << "not a zip";
  logWriter broken;
  st = installImage(m, id, sha256("not a zip"), dir, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Image entpacken: keine gültige ZIP-Datei");
  // The error path still removes the archive.
  EXPECT_FALSE(fs::exists(dir + "/.image.zip")) << "removed after a failed unpacking too";
}

}  // namespace
}  // namespace panel::game::agent

// Online updates against a fake vendor server on loopback: the check and
// what it stores, a two-step path installed one step per panel start, a
// failed step that is not started again, refused answers and downloads, and
// the package check's schedule. The agent's installer is replaced by a
// recorder; packages are signed with a key made for this test.
#include "web/updates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_catalogue.h"
#include "support/testutil.h"
#include "update/packer.h"
#include "web/server.h"

namespace panel::web {
namespace {

namespace fs = std::filesystem;
using panel::testing::FakeCatalogue;
using panel::testing::ScopedEnv;
using panel::testing::TempDir;

// Generated once per test binary and shared, so packages signed in publish verify with the public
// key given to inspect.
const update::pack::KeyPair& maker() {
  static update::pack::KeyPair k = *update::pack::GenerateKey();
  return k;
}

// Members are built in declaration order: tmp_ before the fake vendor and the environment, and
// vendor_ before url_, which reads its base address.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : vendor_({"--dir", tmp_.path() + "/vendor", "--log", tmp_.path() + "/vendor.log"}),
        url_("PANEL_VENDOR_URL", vendor_.base()),
        data_("PANEL_DATA", tmp_.path() + "/data") {
    // Both store and server read this fixed time, so the stored "checked" value can be compared
    // literally.
    Clock clock = [this] { return now_; };
    auto st = store::Store::Open(tmp_.path() + "/data", clock);
    // Throwing here fails the test before any case runs.
    if (!st) throw std::runtime_error(st.error().text);
    server_ = std::make_unique<Server>(std::move(*st), Product{}, clock);
  }
  // publish writes into this folder, which the fake vendor serves under /download/.
  void SetUp() override { fs::create_directories(tmp_.path() + "/vendor/download"); }

  // A package of the given level in the vendor's download folder; returns
  // its step record.
  UpdateStep publish(int64_t level) {
    update::Manifest m;
    m.Name = "redazedivu";
    m.Type = "full";
    // Level minus 15 gives the version: 18 becomes "0.10.3", 19 becomes "0.10.4", as the activity
    // texts expect.
    m.Version = "0.10." + std::to_string(level - 15);
    m.Level = level;
    std::string file = "update-" + std::to_string(level) + ".zip";
    std::string path = tmp_.path() + "/vendor/download/" + file;
    auto es = update::pack::PackageEntries(m, {{"bin/redazedivu-amd64", "panel " + std::to_string(level)}},
                                           maker().private_pem);
    EXPECT_TRUE(update::pack::WriteZip(path, *es));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Fields in UpdateStep's declaration order, with "requires" 0, empty notes, and the hash and
    // size of the bytes actually written.
    return {"full", m.Version, level, 0, "", "/download/" + file, file, update::SHA256Hex(bytes),
            static_cast<int64_t>(bytes.size())};
  }
  // Writes the document that the update check's path is answered with; Latest is the last offered
  // step.
  void offer(std::vector<UpdateStep> steps) {
    UpdateInfo info;
    info.Steps = steps;
    if (!steps.empty()) info.Latest = steps.back();
    fs::create_directories(tmp_.path() + "/vendor/api/v1");
    std::ofstream(tmp_.path() + "/vendor/api/v1/updates.json", std::ios::trunc) << json::Marshal(info);
  }
  // Each call builds a fresh Updater, as a restarted panel would; the installer and the waits are
  // recorded rather than run.
  Updater updater() {
    Updater u(*server_);
    u.startInstall = [this](const std::string& file) -> Status {
      started_.push_back(file);
      return install_result_;
    };
    u.inspect = [](const std::string& path) { return update::InspectWith(path, maker().public_b64); };
    u.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    return u;
  }
  std::string setting(const std::string& key) {
    std::string v;
    server_->Store().View([&](const store::Data& d) {
      if (auto it = d.Settings.find(key); it != d.Settings.end()) v = it->second;
    });
    return v;
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    server_->Store().View([&](const store::Data& d) {
      for (const auto& a : d.Activity) out.push_back(a.User + ": " + a.Text);
    });
    return out;
  }
  std::string vendorLog() {
    std::ifstream in(tmp_.path() + "/vendor.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  TempDir tmp_;
  FakeCatalogue vendor_;
  ScopedEnv url_, data_;
  Time now_ = Time::UnixUTC(1'741'180'032);
  std::unique_ptr<Server> server_;
  std::vector<std::string> started_;
  std::vector<std::chrono::milliseconds> slept_;
  // Default-constructed, so startInstall reports success unless a test sets it.
  Status install_result_;
};

// An example.com URL makes VendorConfigured false: the error is stored with empty steps, and the
// empty vendor log shows no request was made.
TEST_F(UpdaterTest, UnconfiguredVendorStoresTheError) {
  ScopedEnv url("PANEL_VENDOR_URL", "https://vendor.example.com");
  auto [info, err] = updater().CheckUpdates();
  ASSERT_FALSE(err);
  EXPECT_EQ(setting(kUpdateInfoKey),
            "{\"latest\":{\"type\":\"\",\"version\":\"\",\"level\":0,\"requires\":0,\"notes\":\"\",\"url\":\"\","
            "\"file\":\"\",\"sha256\":\"\",\"size\":0},\"steps\":[],\"checked\":\"2025-03-05T13:07:12Z\","
            "\"error\":\"" + err.error().text + "\"}");
  EXPECT_EQ(vendorLog(), "");
}

TEST_F(UpdaterTest, TwoStepsInstalledInOrderAcrossRestarts) {
  UpdateStep s18 = publish(18), s19 = publish(19);
  offer({s18, s19});
  auto r = updater().installOnline("erika");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->step.Level, 18);
  EXPECT_TRUE(r->more);
  EXPECT_EQ(started_, std::vector<std::string>{"update-18.zip"});
  EXPECT_TRUE(fs::exists(tmp_.path() + "/data/updates/update-18.zip"));
  EXPECT_EQ(setting(kUpdateContinueKey), "1");
  EXPECT_EQ(setting(kUpdateTriedKey), "18");
  EXPECT_EQ(activity().front(), "erika: Online-Update auf 0.10.3 (Stand 18) gestartet");

  // The installer put level 18 in place and restarted the panel; the vendor
  // now offers the last step. The new panel's loop continues with it.
  offer({s19});
  // The continue flag is "1" and the first offered level 19 differs from the tried 18, so the
  // round installs 19; with no further step it clears the flag and waits once.
  updater().Round();
  EXPECT_EQ(started_, (std::vector<std::string>{"update-18.zip", "update-19.zip"}));
  EXPECT_EQ(setting(kUpdateContinueKey), "");
  EXPECT_EQ(setting(kUpdateTriedKey), "19");
  EXPECT_EQ(slept_, std::vector<std::chrono::milliseconds>{kContinueWait});
  EXPECT_EQ(activity().front(), "system: Online-Update auf 0.10.4 (Stand 19) gestartet");

  // With no step to continue, a round only checks.
  offer({});
  updater().Round();
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(UpdaterTest, FailedStepIsNotStartedAgain) {
  UpdateStep s18 = publish(18), s19 = publish(19);
  offer({s18, s19});
  ASSERT_TRUE(updater().installOnline("erika"));
  // The installation of 18 was rolled back: the vendor still offers it first.
  updater().Round();
  EXPECT_EQ(started_, std::vector<std::string>{"update-18.zip"});
  EXPECT_EQ(setting(kUpdateContinueKey), "");
  EXPECT_EQ(activity().front(),
            "system: Online-Update auf Stand 18 ist fehlgeschlagen und wurde zurückgerollt – siehe Update-Protokoll");
  // With the flag cleared, this round only checks, so 18 is not started a second time.
  updater().Round();
  EXPECT_EQ(started_.size(), 1u);
}

// Each case edits a copy of a valid step; the first two are refused before download, the third
// gets the fake vendor's 404, and the fourth hashes differently from 64 zeros.
TEST_F(UpdaterTest, RefusedAnswersAndDownloads) {
  UpdateStep good = publish(18);
  struct Case {
    const char* name;
    std::function<void(UpdateStep&)> edit;
    std::string want;
  } cases[] = {
      {"download outside /download/", [](UpdateStep& s) { s.URL = "/files/x.zip"; },
       "ungültige Antwort vom Update-Server"},
      {"not a zip name", [](UpdateStep& s) { s.File = "update-18.tar"; }, "ungültige Antwort vom Update-Server"},
      {"missing download", [](UpdateStep& s) { s.URL = "/download/none.zip"; }, "Download fehlgeschlagen (Status 404)"},
      {"checksum", [](UpdateStep& s) { s.SHA256 = std::string(64, '0'); }, "Prüfsumme des Downloads stimmt nicht"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateStep s = good;
    c.edit(s);
    offer({s});
    auto r = updater().installOnline("erika");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    EXPECT_TRUE(started_.empty());
    EXPECT_FALSE(fs::exists(tmp_.path() + "/data/updates/update-18.zip"));
    EXPECT_FALSE(fs::exists(tmp_.path() + "/data/updates/update-18.tar"));
  }
  // The URL outside /download/ was never requested.
  EXPECT_EQ(vendorLog().find("/files/x.zip"), std::string::npos);
  offer({});
  auto r = updater().installOnline("erika");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "das Panel ist bereits aktuell");
}

// These expectations hold only while the installed level in this environment is 17: level 17 is
// dropped, 18 kept.
TEST_F(UpdaterTest, StoredInfoDropsInstalledLevels) {
  UpdateStep s17 = publish(17), s18 = publish(18);
  offer({s17, s18});
  ASSERT_TRUE(updater().CheckUpdates().second);
  auto info = updater().updateInfo();
  ASSERT_EQ(info.Steps.size(), 1u);
  EXPECT_EQ(info.Steps[0].Level, 18);
  EXPECT_EQ(info.Latest.Level, 18);
  offer({s17});
  ASSERT_TRUE(updater().CheckUpdates().second);
  info = updater().updateInfo();
  EXPECT_TRUE(info.Steps.empty());
  // No step remains, so Latest is reset as well.
  EXPECT_EQ(info.Latest.Level, 0);
  EXPECT_EQ(info.Latest.Version, "");
}

// Eleven hours is inside kAptMaxAge, thirteen is past it; empty, broken JSON and the zero time are
// all due.
TEST(AptSchedule, DueAfterTwelveHours) {
  Time now = Time::UnixUTC(1'741'180'032);
  auto checked = [&](std::chrono::hours ago) {
    return "{\"updates\":[],\"checked\":\"" + now.Add(-ago).Format() + "\"}";
  };
  EXPECT_FALSE(AptCheckDue(checked(std::chrono::hours(11)), now));
  EXPECT_TRUE(AptCheckDue(checked(std::chrono::hours(13)), now));
  EXPECT_TRUE(AptCheckDue("", now));
  EXPECT_TRUE(AptCheckDue("{broken", now));
  EXPECT_TRUE(AptCheckDue("{\"checked\":\"0001-01-01T00:00:00Z\"}", now));
}

}  // namespace
}  // namespace panel::web

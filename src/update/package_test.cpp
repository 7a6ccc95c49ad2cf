// Inspection of crafted packages, made with the maker's own packing code and a
// key pair generated for this test run.
#include "update/package.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/goutil.h"
#include "update/packer.h"
#include "update/sign.h"

namespace panel::update {
namespace {

namespace fs = std::filesystem;
using pack::Entry;

// Function-local statics: each key pair is generated once per test run and shared by all tests.
const pack::KeyPair& maker() {
  static pack::KeyPair k = *pack::GenerateKey();
  return k;
}
const pack::KeyPair& stranger() {
  static pack::KeyPair k = *pack::GenerateKey();
  return k;
}

// Fields that match a test build at installed level 17, so the package passes CheckLevel as an
// update from 17 to 18.
Manifest baseManifest() {
  Manifest m;
  m.Name = "redazedivu";
  m.Type = "update";
  m.Version = "0.10.3";
  m.Level = 18;
  m.RequiresLevel = 17;
  m.Created = *Time::Parse("2025-03-05T14:07:12+01:00");
  m.Notes = "Neu: alles";
  return m;
}

// The literal is split after "\x7f" so the following "E" is not read as another hex digit; the
// explicit length of 17 keeps the embedded NUL and the bytes after it, including the literal's own
// terminating NUL.
std::vector<Entry> payload() {
  return {{"bin/redazedivu-amd64", std::string("\x7f" "ELF new panel\0\x01", 17)},
          {"hooks/post-update.sh", "#!/bin/bash\necho ok\n"}};
}

// Passing another private key gives a well-formed package whose signature is not the maker's.
std::vector<Entry> good(const std::string& pem = maker().private_pem) {
  return *pack::PackageEntries(baseManifest(), payload(), pem);
}

// A manifest text signed by the maker, with the given payload entries.
std::vector<Entry> signedText(const std::string& manifest, const std::vector<Entry>& files) {
  // Builds the archive entries by hand rather than through PackageEntries, so manifests the packer
  // would refuse (climbing paths, other product names, non-JSON text) can still carry a valid
  // maker signature.
  std::vector<Entry> out{{"manifest.json", manifest},
                         {"manifest.sig", *pack::SignMessage(maker().private_pem, manifest)}};
  for (const auto& f : files) out.push_back({"payload/" + f.name, f.data});
  return out;
}

// A manifest record listing files with their true sums, changed by edit.
std::string manifestFor(const std::vector<Entry>& files, const std::function<void(Manifest&)>& edit = {}) {
  Manifest m = baseManifest();
  // Sums come from the real data, so a test that alters them through edit changes only what it
  // means to.
  for (const auto& f : files) m.Files.push_back({f.name, SHA256Hex(f.data)});
  if (edit) edit(m);
  return json::MarshalIndent(m);
}

// Returns nullptr for a missing name; callers dereference at once, so the name must be present.
Entry* find(std::vector<Entry>& es, const std::string& name) {
  for (auto& e : es)
    if (e.name == name) return &e;
  return nullptr;
}

void drop(std::vector<Entry>& es, const std::string& name) {
  std::erase_if(es, [&](const Entry& e) { return e.name == name; });
}

class PackageTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes from sharing a folder.
    dir_ = fs::temp_directory_path() / ("pkgtest-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the entries as a package; entries named with a trailing "~" get
  // the name without it, so an archive can name one entry twice (the packer
  // refuses that, as any sound writer does).
  std::string write(std::vector<Entry> es) {
    std::string path = (dir_ / ("p" + std::to_string(n_++) + ".zip")).string();
    std::vector<std::pair<std::string, std::string>> renames;
    for (auto& e : es)
      if (e.name.ends_with("~")) {
        // The twin has the same length as the final name: "manifest.json~" becomes
        // "manifest.jso#", later rewritten to "manifest.json". Equal lengths keep every offset in
        // the archive valid after the byte replacement.
        std::string twin = e.name.substr(0, e.name.size() - 2) + "#";
        renames.push_back({twin, e.name.substr(0, e.name.size() - 1)});
        e.name = twin;
      }
    EXPECT_TRUE(pack::WriteZip(path, es));
    if (!renames.empty()) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      for (const auto& [from, to] : renames)
        for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) bytes.replace(at, from.size(), to);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    return path;
  }
  // Writes arbitrary bytes so archives the packer cannot produce can be tested.
  std::string writeRaw(const std::string& bytes) {
    std::string path = (dir_ / ("r" + std::to_string(n_++) + ".zip")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
  int n_ = 0;
};

TEST_F(PackageTest, GoodPackageYieldsItsManifest) {
  auto m = InspectWith(write(good()), maker().public_b64);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->Name, "redazedivu");
  EXPECT_EQ(m->Type, "update");
  EXPECT_EQ(m->Version, "0.10.3");
  EXPECT_EQ(m->Level, 18);
  EXPECT_EQ(m->RequiresLevel, 17);
  EXPECT_EQ(m->Created.Format(), "2025-03-05T14:07:12+01:00");
  EXPECT_EQ(m->Notes, "Neu: alles");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Path, "bin/redazedivu-amd64");
  EXPECT_EQ(m->Files[0].SHA256, SHA256Hex(payload()[0].data));
}

TEST_F(PackageTest, RefusalsInOrder) {
  const std::string kSig = "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert";
  const std::string kNoSig = "manifest.sig fehlt – Paket ist nicht signiert";
  auto files = payload();
  // key defaults to the maker's public key; a fourth field overrides it for the cases about the
  // build's key.
  struct Case {
    const char* name;
    std::function<std::string(PackageTest&)> make;
    // The placeholder "syntax error" stands for any non-empty error, since the parser's wording is
    // not pinned.
    std::string want;  // "" = accepted
    std::string key = maker().public_b64;
  };
  // Cases follow the order of checks in InspectWith: archive, manifest, signature, key, signature
  // validity, JSON, name, then each listed file's path, presence and sum.
  std::vector<Case> cases = {
      {"not a zip", [](PackageTest& t) { return t.writeRaw("PK\x03\x04 this is not an archive"); },
       "keine gültige ZIP-Datei"},
      {"missing file", [](PackageTest& t) { return (t.dir_ / "none.zip").string(); }, "keine gültige ZIP-Datei"},
      {"manifest twice",
       [](PackageTest& t) {
         auto es = good();
         // A second manifest.json behind the signed one must make the archive refuse to open, not
         // let either copy be chosen.
         es.push_back({"manifest.json~", "{\"name\":\"redazedivu\",\"level\":99}"});
         return t.write(es);
       },
       "keine gültige ZIP-Datei"},
      {"payload entry twice",
       [](PackageTest& t) {
         auto es = good();
         es.push_back({"payload/bin/redazedivu-amd64~", "evil"});
         return t.write(es);
       },
       "keine gültige ZIP-Datei"},
      {"no manifest",
       [](PackageTest& t) {
         auto es = good();
         drop(es, "manifest.json");
         return t.write(es);
       },
       "manifest.json fehlt"},
      {"manifest in a folder does not count",
       [](PackageTest& t) {
         auto es = good();
         // Lookup is by exact entry name, so a manifest below a folder is not found.
         find(es, "manifest.json")->name = "x/manifest.json";
         return t.write(es);
       },
       "manifest.json fehlt"},
      {"no signature",
       [](PackageTest& t) {
         auto es = good();
         drop(es, "manifest.sig");
         return t.write(es);
       },
       kNoSig},
      {"no key in this build", [](PackageTest& t) { return t.write(good()); },
       "in diesem Build ist kein Update-Schlüssel hinterlegt", ""},
      {"key of 31 bytes", [](PackageTest& t) { return t.write(good()); },
       "in diesem Build ist kein Update-Schlüssel hinterlegt", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},
      {"signed with another key", [](PackageTest& t) { return t.write(good(stranger().private_pem)); }, kSig},
      {"signature over other bytes",
       [](PackageTest& t) {
         auto es = good();
         find(es, "manifest.sig")->data = *pack::SignMessage(maker().private_pem, "{\"name\":\"redazedivu\"}");
         return t.write(es);
       },
       kSig},
      {"manifest changed after signing, still valid JSON",
       [](PackageTest& t) {
         auto es = good();
         auto& m = find(es, "manifest.json")->data;
         // Same length and still valid JSON, so only the signature can catch the change.
         m.replace(m.find("0.10.3"), 6, "0.10.4");
         return t.write(es);
       },
       kSig},
      {"signature not base64",
       [](PackageTest& t) {
         auto es = good();
         find(es, "manifest.sig")->data = "not*base64!";
         return t.write(es);
       },
       kSig},
      {"signature surrounded by blanks and a line feed",
       [](PackageTest& t) {
         auto es = good();
         auto& s = find(es, "manifest.sig")->data;
         // Accepted: the verifier ignores blanks and line feeds around the base64 text.
         s = "  \t" + std::string(go::TrimSpace(s)) + " \n";
         return t.write(es);
       },
       ""},
      {"signed manifest that is not JSON",
       [files](PackageTest& t) { return t.write(signedText("{\"name\": ", files)); }, "syntax error"},
      {"another product",
       [files](PackageTest& t) {
         return t.write(signedText(manifestFor(files, [](Manifest& m) { m.Name = "other\"panel"; }), files));
       },
       "Paket ist für \"other\\\"panel\", nicht für \"redazedivu\""},
      {"climbing path",
       [](PackageTest& t) {
         std::vector<Entry> fs{{"../../etc/x", "boom"}};
         return t.write(signedText(manifestFor(fs), fs));
       },
       "ungültiger Pfad im Paket"},
      {"absolute path",
       [](PackageTest& t) {
         std::vector<Entry> fs{{"/etc/x", "boom"}};
         auto es = signedText(manifestFor(fs), {});
         // Added by hand because signedText would join "payload/" and "/etc/x" the same way; the
         // path check refuses before the entry is looked up.
         es.push_back({"payload//etc/x", "boom"});
         return t.write(es);
       },
       "ungültiger Pfad im Paket"},
      {"unclean path",
       [](PackageTest& t) {
         std::vector<Entry> fs{{"bin/../bin/x", "boom"}};
         return t.write(signedText(manifestFor(fs), fs));
       },
       "ungültiger Pfad im Paket"},
      {"payload byte flipped",
       [](PackageTest& t) {
         auto es = good();
         // Flips one bit inside the entry; the manifest and signature stay untouched.
         find(es, "payload/bin/redazedivu-amd64")->data[5] ^= 1;
         return t.write(es);
       },
       "Prüfsumme von bin/redazedivu-amd64 stimmt nicht"},
      {"sum in upper case",
       [files](PackageTest& t) {
         auto text = manifestFor(files, [](Manifest& m) {
           for (auto& c : m.Files[1].SHA256) c = static_cast<char>(std::toupper(c));
         });
         return t.write(signedText(text, files));
       },
       "Prüfsumme von hooks/post-update.sh stimmt nicht"},
      {"listed file missing",
       [](PackageTest& t) {
         auto es = good();
         drop(es, "payload/hooks/post-update.sh");
         return t.write(es);
       },
       "Datei hooks/post-update.sh fehlt im Paket"},
      {"extra entry is ignored",
       [](PackageTest& t) {
         auto es = good();
         es.push_back({"payload/extra.txt", "not listed"});
         // Entries the manifest does not list are never read, whatever their names.
         es.push_back({"../escape", "not listed"});
         return t.write(es);
       },
       ""},
      {"empty file list",
       [](PackageTest& t) { return t.write(signedText(manifestFor({}), {})); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = InspectWith(c.make(*this), c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << m.error().text;
    } else {
      // ASSERT ends the whole test at the first case that is wrongly accepted.
      ASSERT_FALSE(m);
      if (c.want == "syntax error") EXPECT_FALSE(m.error().text.empty());
      else EXPECT_EQ(m.error().text, c.want);
    }
  }
}

TEST_F(PackageTest, EntryLongerThanItsLimitIsCut) {
  // A valid signature behind padding longer than the limit: only the
  // padding is read, so the signature fails.
  auto es = good();
  auto& s = find(es, "manifest.sig")->data;
  // With 8192 blanks in front, the 4096-byte read limit yields only blanks, so the valid signature
  // behind them is never seen.
  s = std::string(2 * kMaxSignature, ' ') + s;
  auto m = InspectWith(write(es), maker().public_b64);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text, "Signatur ungültig – Paket stammt nicht vom Hersteller oder wurde verändert");
}

TEST(CheckTest, Levels) {
  struct Case {
    const char* type;
    int64_t level, requires_level;
    std::string want;
  } cases[] = {
      {"update", 18, 17, ""},
      {"update", 19, 18, "dieses Update braucht Stand 18, installiert ist Stand 17 – bitte update-18 zuerst einspielen"},
      {"update", 19, 16, "dieses Update braucht Stand 16, installiert ist Stand 17 – bitte update-18 zuerst einspielen"},
      {"full", 20, 0, ""},
      {"Update", 20, 3, ""},  // only "update" exactly is incremental
      {"full", 17, 0, "Stand 17 (Version 1.2.3) ist bereits installiert"},
      {"update", 17, 16, "Stand 17 (Version 1.2.3) ist bereits installiert"},
      {"full", 3, 0, "Stand 3 (Version 1.2.3) ist bereits installiert"},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.Type = c.type;
    m.Level = c.level;
    m.RequiresLevel = c.requires_level;
    m.Version = "1.2.3";
    // The installed level is fixed at 17. Example: update 19 requiring 16 passes the level test
    // but fails the requirement, and the message asks for update-18 (installed + 1), not the
    // listed 16.
    auto st = CheckLevel(m, 17);
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.level));
    if (c.want.empty()) EXPECT_TRUE(st) << st.error().text;
    else EXPECT_EQ(st ? "" : st.error().text, c.want);
  }
  // Holds only for a test build whose BuildLevel is 17.
  EXPECT_EQ(InstalledLevel(), 17);
}

TEST(SignTest, ParsePublic) {
  EXPECT_TRUE(ParsePublic("  " + maker().public_b64 + "\n"));
  // Each malformed key text gets the same message, whether its base64 is bad or its length is
  // wrong.
  for (const char* bad : {"", "abc", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "@@@@"}) {
    auto k = ParsePublic(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text, "ungültiger öffentlicher Schlüssel");
  }
}

TEST(SignTest, VerifyIsPlainEd25519) {
  auto key = *ParsePublic(maker().public_b64);
  auto sig = *pack::SignMessage(maker().private_pem, "hallo");
  EXPECT_TRUE(Verify(key, "hallo", sig));
  // Surrounding line breaks, including CRLF, are ignored; a signature cut to 40 characters fails.
  EXPECT_TRUE(Verify(key, "hallo", "\n" + sig + "\r\n"));
  EXPECT_FALSE(Verify(key, "hallo!", sig));
  EXPECT_FALSE(Verify(key, "hallo", sig.substr(0, 40)));
  EXPECT_FALSE(Verify(key, "hallo", ""));
  EXPECT_FALSE(Verify(*ParsePublic(stranger().public_b64), "hallo", sig));
}

TEST(SafePath, Table) {
  // Only a whole ".." element counts as climbing, so "a..b" and "..a/b" pass.
  for (const char* ok : {"bin/redazedivu-amd64", "a", "a/b/c.txt", "a..b", "..a/b"}) EXPECT_TRUE(SafeRelPath(ok)) << ok;
  for (const char* bad : {"", "/etc/x", "..", "../x", "a/../../x", "a/./b", "a//b", "a/", ".", "a\nb", "a/.."})
    EXPECT_FALSE(SafeRelPath(bad)) << bad;
}

}  // namespace
}  // namespace panel::update

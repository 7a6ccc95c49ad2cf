/*
 * Checks the Store from the outside through Open, Update, View and the saved file, and the Data
 * helpers directly. The tests cover the exact on-disk text, refusal of damaged or newer files,
 * lifting of older schemas, and keeping records the panel does not use. They also cover update
 * failure, concurrent writers, what happens when something lies where the temporary file or the
 * store file belongs, and a writer killed mid-run. Each test works in its own TempDir, and
 * mustOpen returns null on failure so callers can ASSERT on it.
 */
#include "store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace panel::store {
namespace {

namespace fs = std::filesystem;

using panel::testing::TempDir;

// Opened in binary mode so comparisons see the exact bytes, including whether a final newline is
// present.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A parse failure is recorded, and an empty Value is returned so the test can go on to report its
// other differences.
json::Value parse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

Clock fixedClock(Time t) {
  return [t] { return t; };
}

std::unique_ptr<Store> mustOpen(const std::string& dir, Clock clock = SystemClock()) {
  auto s = Store::Open(dir, std::move(clock));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return s ? std::move(*s) : nullptr;
}

TEST(StoreOpen, NewStoreIsWrittenAtOnceInTheFileFormat) {
  TempDir tmp;
  // The directory does not exist yet, so Open must also create its parents; mode checks follow for
  // both the leaf and the first created level.
  std::string dir = tmp / "a/b/data";
  auto s = mustOpen(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Path(), dir + "/store.json");
  // Lists marked kNullEmpty appear as null, those marked kOmitEmpty are absent, and maps are
  // written as {}.
  EXPECT_EQ(readAll(dir + "/store.json"),
            R"({
  "schema": 5,
  "users": null,
  "sessions": {},
  "domains": null,
  "activity": null,
  "settings": {},
  "contact": {
    "name": "",
    "company": "",
    "email": "",
    "phone": "",
    "street": "",
    "zip": "",
    "city": "",
    "country": ""
  }
})");
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir + "/store.json").c_str(), &st), 0);
  // The store file is 0600, and after a successful save no store.json.tmp is left behind.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(fs::exists(dir + "/store.json.tmp"));
}

// Keys in table order, map keys sorted, omitempty as per record, times
// never left out, no final newline.
TEST(StoreOpen, SavesRecordsInDeclaredOrderWithSortedMapsAndOmittedEmpties) {
  TempDir tmp;
  // 1700000000 s plus 500000000 ns is encoded as "2023-11-14T22:13:20.5Z", with trailing zeros of
  // the fraction dropped.
  Time t = Time::UnixUTC(1700000000, 500000000);
  auto s = mustOpen(tmp.path(), fixedClock(t));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Update([&](Data& d) -> Status {
    d.Settings["zeta"] = "<&>";
    d.Settings["alpha"] = "1";
    d.NewsRead["b|n"] = "open";
    d.NewsRead["a|n"] = "resolved";
    d.News.push_back(NewsItem{.ID = "n", .Kind = "info"});
    d.Servers.push_back(GameServer{.ID = "x1", .Port = 25565, .RAM = 1024});
    d.Log("system", "läuft");
    return {};
  }));
  std::string text = readAll(s->Path());
  EXPECT_NE(text.back(), '\n');
  // Zero times such as resolved_at and a server's created are still written, as
  // 0001-01-01T00:00:00Z.
  for (const char* want : {
           "\"settings\": {\n    \"alpha\": \"1\",\n    \"zeta\": \"\\u003c\\u0026\\u003e\"\n  }",
           "\"news_read\": {\n    \"a|n\": \"resolved\",\n    \"b|n\": \"open\"\n  }\n}",
           "\"title\": \"\",\n      \"text\": \"\",\n      \"resolved_at\": \"0001-01-01T00:00:00Z\"\n    }",
           "\"ram\": 1024,\n      \"created\": \"0001-01-01T00:00:00Z\"",
           "\"activity\": [\n    {\n      \"time\": \"2023-11-14T22:13:20.5Z\",\n      \"user\": \"system\",\n"
           "      \"text\": \"läuft\"",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
  // Top-level order.
  std::vector<size_t> pos;
  // Searching for a newline plus two spaces before each key matches top-level members only, since
  // nested members are indented deeper.
  for (const char* key : {"\"schema\"", "\"users\"", "\"sessions\"", "\"domains\"", "\"servers\"", "\"activity\"",
                          "\"settings\"", "\"contact\"", "\"news\"", "\"news_read\""})
    pos.push_back(text.find(std::string("\n  ") + key));
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end())) << text;
  // A false Resolved, an empty ImageID and an empty DBs list are all left out.
  EXPECT_EQ(text.find("\"resolved\":"), std::string::npos);
  EXPECT_EQ(text.find("\"image_id\""), std::string::npos);
  EXPECT_EQ(text.find("\"databases\""), std::string::npos);
}

// The cases are a newer schema, a truncated document, an empty file, a schema given as a string, a
// fractional integer and an unreadable time; each must be refused without touching the file.
TEST(StoreOpen, RefusesDamagedOrNewerFilesAndLeavesThemUntouched) {
  struct Case {
    const char* content;
    const char* errorPrefix;
  } cases[] = {
      {R"({"schema": 6, "users": []})", "store.json stammt von einer neueren Version"},
      {R"({"schema": 5, "users": [)", "store.json ist beschädigt: "},
      {"", "store.json ist beschädigt: "},
      {R"({"schema": "5"})", "store.json ist beschädigt: "},
      {R"({"schema": 5, "users": [{"iter": 1.5}]})", "store.json ist beschädigt: "},
      {R"({"schema": 5, "sessions": {"k": {"expires": "gestern"}}})", "store.json ist beschädigt: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeAll(tmp / "store.json", c.content);
    auto s = Store::Open(tmp.path());
    ASSERT_FALSE(s.has_value()) << c.content;
    EXPECT_TRUE(s.error().text.starts_with(c.errorPrefix)) << s.error().text;
    // A damage message must carry detail after its prefix, not just the prefix.
    if (std::string(c.errorPrefix).ends_with(": ")) {
      EXPECT_GT(s.error().text.size(), strlen(c.errorPrefix));
    }
    EXPECT_EQ(readAll(tmp / "store.json"), c.content);
    EXPECT_FALSE(fs::exists(tmp / "store.json.tmp"));
  }
}

TEST(StoreOpen, OlderSchemaIsLiftedAndEverythingElseKept) {
  TempDir tmp;
  // PANEL_TESTDATA is a path given at build time; the fixture is at schema 3.
  std::string fixture = readAll(PANEL_TESTDATA "/schema3.json");
  writeAll(tmp / "store.json", fixture);
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  json::Value want = parse(fixture);
  // Lifting to schema 5 may change only the schema number; every other member must come back
  // equal.
  want.as_object()["schema"] = 5;
  EXPECT_EQ(parse(readAll(s->Path())), want);
}

// Files written by hand or by other versions: keys in any letter case,
// unknown keys, null lists and maps, missing members.
TEST(StoreOpen, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  TempDir tmp;
  // SCHEMA 4 is lifted to 5, null sessions and settings become empty maps, and the unknown key
  // Zukunft is dropped on save.
  writeAll(tmp / "store.json", R"({"SCHEMA": 4, "Users": [{"Name": "anna", "ITER": 1000, "extra": [1, {}]}],
    "sessions": null, "Settings": null, "servers": null, "Zukunft": {"x": 1},
    "contact": {"City": "Köln"}, "news_read": {"Anna|n1": "open"}})");
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  s->View([](const Data& d) {
    EXPECT_EQ(d.Schema, 5);
    ASSERT_EQ(d.Users.size(), 1u);
    EXPECT_EQ(d.Users[0].Name, "anna");
    EXPECT_EQ(d.Users[0].Iter, 1000);
    EXPECT_TRUE(d.Users[0].Created.IsZero());
    EXPECT_EQ(d.Contact.City, "Köln");
    EXPECT_EQ(d.NewsRead.at("Anna|n1"), "open");  // map keys keep their case
  });
  std::string text = readAll(s->Path());
  EXPECT_EQ(text.find("Zukunft"), std::string::npos);
  EXPECT_NE(text.find("\"sessions\": {},"), std::string::npos);
  EXPECT_NE(text.find("\"settings\": {},"), std::string::npos);
}

// Three reopenings with five updates each check that the records the panel does not use pass
// through repeated load and save unchanged.
TEST(StoreUpdate, SiblingRecordsSurviveManyUpdates) {
  TempDir tmp;
  std::string fixture = readAll(PANEL_TESTDATA "/schema3.json");
  writeAll(tmp / "store.json", fixture);
  for (int round = 0; round < 3; ++round) {
    auto s = mustOpen(tmp.path());
    ASSERT_TRUE(s);
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(s->Update([&](Data& d) -> Status {
        d.Log("system", "Runde " + std::to_string(round));
        d.Settings["n"] = std::to_string(i);
        d.PruneSessions();
        return {};
      }));
  }
  json::Value want = parse(fixture), got = parse(readAll(tmp / "store.json"));
  // Sessions, settings and activity are left out of this comparison because the loop changes them.
  for (const char* key : {"domains", "databases", "crons", "users", "servers", "contact", "news", "news_read"})
    EXPECT_EQ(got.at(key), want.at(key)) << key;
  // The loop itself adds 15 entries (3 rounds of 5).
  EXPECT_EQ(got.at("activity").as_array().size(), 16u);
}

// A failed fn leaves its change in memory; only the file stays old, and the next successful Update
// writes the change too.
TEST(StoreUpdate, FailingFunctionWritesNothingButKeepsItsChangeInMemory) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  std::string before = readAll(s->Path());
  auto st = s->Update([](Data& d) -> Status {
    d.Settings["half"] = "done";
    return Fail("abgelehnt");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "abgelehnt");
  EXPECT_EQ(readAll(s->Path()), before);
  ASSERT_TRUE(s->Update([](Data&) -> Status { return {}; }));
  EXPECT_NE(readAll(s->Path()).find("\"half\": \"done\""), std::string::npos);
}

// Concurrent updates write outside the data lock; the file must still end
// with every change, never with an older state written last.
TEST(StoreUpdate, ConcurrentUpdatesAllReachTheFile) {
  // 6 threads with 15 updates each make 90 keys; reopening reads them from disk, so the last write
  // must have carried every change.
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(s->Update([&](Data& d) -> Status {
          d.Settings[fmt::format("k{}-{}", t, i)] = "v";
          return {};
        }));
    });
  for (auto& th : threads) th.join();
  auto again = mustOpen(tmp.path());
  ASSERT_TRUE(again);
  again->View([](const Data& d) { EXPECT_EQ(d.Settings.size(), 90u); });
}

// The temporary file is always made afresh: a directory in its place makes
// the save fail (reported, old file intact), a link in its place is replaced,
// never written through.
TEST(StoreUpdate, TemporaryFileIsNeverWrittenThroughWhatLiesInItsPlace) {
  TempDir tmp;
  auto s = mustOpen(tmp.path());
  ASSERT_TRUE(s);
  std::string before = readAll(s->Path());

  // A directory with a child in place of the temporary file cannot be replaced by a plain file, so
  // the save must fail.
  fs::create_directories(tmp / "store.json.tmp/x");
  auto st = s->Update([](Data& d) -> Status {
    d.Settings["a"] = "1";
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("store.json kann nicht gespeichert werden: ")) << st.error().text;
  EXPECT_EQ(readAll(s->Path()), before);
  // Cleared so that the second half starts with nothing in the temporary file's place.
  fs::remove_all(tmp / "store.json.tmp");

  writeAll(tmp / "victim", "unverändert");
  // A link in the temporary file's place must be replaced, not followed: victim keeps its text and
  // store.json ends up a regular file.
  fs::create_symlink(tmp / "victim", tmp / "store.json.tmp");
  ASSERT_TRUE(s->Update([](Data&) -> Status { return {}; }));
  EXPECT_EQ(readAll(tmp / "victim"), "unverändert");
  EXPECT_FALSE(fs::is_symlink(s->Path()));
  // The setting from the failed Update above was still in memory and reaches the file with this
  // save.
  EXPECT_NE(readAll(s->Path()).find("\"a\": \"1\""), std::string::npos);
}

// A link in place of store.json itself is refused with a read error, leaving both the link and its
// target untouched.
TEST(StoreOpen, ALinkInPlaceOfTheFileIsRefused) {
  TempDir tmp;
  writeAll(tmp / "elsewhere.json", R"({"schema": 5})");
  fs::create_symlink(tmp / "elsewhere.json", tmp / "store.json");
  auto s = Store::Open(tmp.path());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text.starts_with((tmp / "store.json") + " kann nicht gelesen werden: "))
      << s.error().text;
  EXPECT_TRUE(fs::is_symlink(tmp / "store.json"));
  EXPECT_EQ(readAll(tmp / "elsewhere.json"), R"({"schema": 5})");
}

TEST(Data, LogKeepsTheNewest300) {
  Data d;
  int64_t n = 0;
  // The clock reads n, so entry n is stamped 1700000000+n; the 301 calls drop e1 and keep e301 at
  // the front.
  d.clock = [&] { return Time::UnixUTC(1700000000 + n); };
  for (n = 1; n <= 301; ++n) d.Log("u", fmt::format("e{}", n));
  ASSERT_EQ(d.Activity.size(), 300u);
  EXPECT_EQ(d.Activity.front().Text, "e301");
  EXPECT_EQ(d.Activity.front().Time, Time::UnixUTC(1700000301));
  EXPECT_EQ(d.Activity.back().Text, "e2");
}

TEST(Data, PruneSessionsDropsOnlyExpired) {
  Time now = Time::UnixUTC(1700000000);
  Data d;
  d.clock = fixedClock(now);
  // Expiry lies one second before and one second after the fixed now.
  d.Sessions["past"] = Session{"a", now.Add(std::chrono::seconds(-1))};
  d.Sessions["future"] = Session{"b", now.Add(std::chrono::seconds(1))};
  d.PruneSessions();
  ASSERT_EQ(d.Sessions.size(), 1u);
  EXPECT_TRUE(d.Sessions.contains("future"));
}

TEST(Data, FindersSortAndNewsState) {
  Data d;
  // Lookups compare exactly and return the first match: "abc" appears at 0 and 2 and yields 0,
  // while "ABC" yields 1.
  d.Servers = {GameServer{.ID = "abc"}, GameServer{.ID = "ABC"}, GameServer{.ID = "abc"}};
  d.Domains = {Domain{.Name = "b.de"}, Domain{.Name = "B.de"}, Domain{.Name = "a.de"}};
  d.DBs = {Database{.Name = "x"}};
  EXPECT_EQ(d.FindServer("abc"), 0);
  EXPECT_EQ(d.FindServer("ABC"), 1);
  EXPECT_EQ(d.FindServer("ab"), -1);
  EXPECT_EQ(d.FindDomain("a.de"), 2);
  EXPECT_EQ(d.FindDB("x"), 0);
  EXPECT_EQ(d.FindDB("y"), -1);
  // Sorting follows byte order, so "B.de" (0x42) comes before "a.de" (0x61).
  d.SortDomains();
  EXPECT_EQ(d.Domains[0].Name, "B.de");
  EXPECT_EQ(d.Domains[1].Name, "a.de");
  EXPECT_EQ(d.Domains[2].Name, "b.de");

  struct Case {
    const char* kind;
    bool resolved;
    const char* want;
  } cases[] = {{"problem", true, "resolved"}, {"problem", false, "open"}, {"info", true, "open"}};
  for (const auto& c : cases) {
    NewsItem n{.Kind = c.kind, .Resolved = c.resolved};
    EXPECT_EQ(n.State(), c.want) << c.kind << c.resolved;
  }
}

// A process killed at a random moment during a long run of updates leaves a
// store that opens and holds every update that had reported success.
TEST(StoreCrash, KilledWriterLeavesCompleteStore) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 4; ++round) {
    TempDir tmp;
    { ASSERT_TRUE(mustOpen(tmp.path())); }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child updates forever and reports each number through the pipe only after its Update
    // returned success.
    if (pid == 0) {
      ::close(fds[0]);
      auto s = Store::Open(tmp.path());
      // Exit codes 3, 4 and 5 mark the child's own failures; WIFSIGNALED below rules them all out.
      if (!s) ::_exit(3);
      for (uint32_t i = 1;; ++i) {
        auto st = (*s)->Update([&](Data& d) -> Status {
          d.Settings["counter"] = std::to_string(i);
          // The i%50 keys hold up to 50 values of 200 bytes, which makes each write larger and
          // gives the kill more to interrupt.
          d.Settings["pad" + std::to_string(i % 50)] = std::string(200, 'x');
          d.Log("system", "Eintrag " + std::to_string(i));
          return {};
        });
        if (!st) ::_exit(4);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
    ::close(fds[1]);
    // The parent reads until a random target between 5 and 150, waits up to 3 ms, kills the child,
    // then drains the pipe so last holds the highest number reported.
    uint32_t last = 0, target = std::uniform_int_distribution<uint32_t>(5, 150)(rng), v;
    while (last < target && ::read(fds[0], &v, sizeof v) == sizeof v) last = v;
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &v, sizeof v) == sizeof v) last = v;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << status;

    auto s = Store::Open(tmp.path());
    ASSERT_TRUE(s.has_value()) << s.error().text;
    (*s)->View([&](const Data& d) {
      ASSERT_TRUE(d.Settings.contains("counter"));
      uint32_t stored = static_cast<uint32_t>(std::stoul(d.Settings.at("counter")));
      // Every reported update must be on disk, and at most one more may have been saved without
      // being reported before the kill.
      EXPECT_GE(stored, last);
      EXPECT_LE(stored, last + 1);
      ASSERT_FALSE(d.Activity.empty());
      // The newest log entry must name the same number, so counter and log come from one and the
      // same save.
      EXPECT_EQ(d.Activity.front().Text, "Eintrag " + std::to_string(stored));
    });
  }
}

}  // namespace
}  // namespace panel::store

/*
 * Tests the news feature at three levels. NewsFor's read logic is checked on a plain store::Data,
 * and the news routes through a Router on a fresh data directory with a real session. The
 * background loop runs against a fake vendor on a fake clock, one vendor behaviour per round, and
 * FetchBackgrounds is checked against a list of good and bad pictures. The login-picture route is
 * tested on a hand-filled cache. The last test covers the leading bytes PictureType accepts. The
 * vendor tests point PANEL_VENDOR_URL at the FakeVendor, which records every call it gets.
 */
#include "web/news.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_vendor.h"
#include "support/testutil.h"
#include "web/auth.h"
#include "web/server.h"

namespace panel::web {
namespace {

namespace fs = std::filesystem;
using testing::FakeVendor;
using testing::ScopedEnv;
using testing::TempDir;
using testing::VendorAnswer;
using testing::VendorCall;

// Bodies that start with the leading bytes PictureType accepts for PNG, JPEG and WebP, as the last
// test shows, followed by filler text.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + "png-body";
const std::string kJPEG = "\xFF\xD8\xFF\xE0jpeg-body";
// The explicit length 16 keeps the embedded NULs that a plain literal would cut off.
const std::string kWEBP = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp-body";

// A panel on a fresh data directory with one session of "erika".
struct newsPanel {
  // Product kind "game", which the fake vendor in the loop test expects as "?product=game" on the
  // list paths.
  testing::ScopedProduct game{"game", "9443"};
  TempDir dir;
  // PANEL_DATA points into the temporary directory, so BrandingDir() and the store both live
  // there.
  ScopedEnv data{"PANEL_DATA", dir / "data"};
  std::unique_ptr<Server> s;
  Router r;
  const std::string token = std::string(64, 'e');

  // The store is opened on the same data directory that PANEL_DATA names, and the session is
  // stored before the routes are added.
  newsPanel() {
    auto st = store::Store::Open(dir / "data");
    if (!st) throw std::runtime_error(st.error().text);
    s = std::make_unique<Server>(std::move(*st), Product{});
    session("erika", token);
    AddNewsRoutes(*s, r);
  }
  void session(const std::string& user, const std::string& tok) {
    (void)s->Store().Update([&](store::Data& d) -> Status {
      store::User u;
      u.Name = user;
      u.Role = "admin";
      d.Users.push_back(u);
      // The session is stored under SessionKey(tok) and expires kSessionTTL from now.
      d.Sessions[SessionKey(tok)] = {user, Time::Now().Add(kSessionTTL)};
      return {};
    });
  }
  // Builds a request the way the HTTP layer would: the target is split at '?' into path and query,
  // and the request carries the session cookie of tok, or of the default token when tok is empty.
  // A status of -1 means no route matched.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& tok = "") {
    Request q;
    q.method = method;
    q.target = target;
    size_t qm = target.find('?');
    q.path = target.substr(0, qm);
    if (qm != std::string::npos) q.query = target.substr(qm + 1);
    q.body = body;
    q.headers.emplace("X-Requested-With", "panel");
    q.headers.emplace("Cookie", SessionCookieName() + "=" + (tok.empty() ? token : tok));
    Response w;
    auto m = r.Find(q);
    if (!m.handler) {
      w.status = -1;
      return w;
    }
    (*m.handler)(q, w);
    return w;
  }
  // Replaces the news list and all read marks in one update.
  void setNews(std::vector<store::NewsItem> items, std::map<std::string, std::string> read) {
    (void)s->Store().Update([&](store::Data& d) -> Status {
      d.News = std::move(items);
      d.NewsRead = std::move(read);
      return {};
    });
  }
  // Copies only the fields the tests compare.
  store::Data stored() {
    store::Data out;
    s->Store().View([&](const store::Data& d) {
      out.News = d.News;
      out.NewsRead = d.NewsRead;
      out.Settings = d.Settings;
    });
    return out;
  }
};

// The title is derived from the id, e.g. "Titel p1".
store::NewsItem item(std::string id, std::string kind, std::string prio, bool resolved = false) {
  store::NewsItem n;
  n.ID = std::move(id);
  n.Kind = std::move(kind);
  n.Prio = std::move(prio);
  n.Resolved = resolved;
  n.Title = "Titel " + n.ID;
  n.Product = "game";
  return n;
}

std::vector<std::string> ids(const std::vector<NewsView>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.ID);
  return out;
}

TEST(News, ReadMarksFollowTheItemsState) {
  store::Data d;
  d.News = {item("p1", "problem", "high"), item("p2", "problem", "high", true), item("a1", "news", "high"),
            item("a2", "news", "normal"), item("a3", "info", "High")};
  d.NewsRead = {{"erika|p1", "open"},      // read while open, still open: read
                {"erika|p2", "open"},      // read while open, resolved since: new again
                {"erika|a1", "open"},      // read
                {"erika|a2", "resolved"},  // a mark that no state of a plain item has
                {"max|a3", "open"}};       // another user's mark
  // An item counts as read when the user's mark equals its state. As the marks below show, an open
  // problem or a plain item has the state "open", and a resolved problem has "resolved".
  auto r = NewsFor(d, "erika");
  EXPECT_EQ(ids(r.Items), (std::vector<std::string>{"p1", "p2", "a1", "a2", "a3"})) << "stored order";
  std::vector<bool> read;
  for (const auto& x : r.Items) read.push_back(x.Read);
  EXPECT_EQ(read, (std::vector<bool>{true, false, true, false, false}));
  // Three are unread: p2 (resolved since it was read), a2 (its mark matches no state) and a3
  // (marked only by max).
  EXPECT_EQ(r.Unread, 3);
  EXPECT_EQ(ids(r.Popup), (std::vector<std::string>{"p2"})) << "only unread items of exactly \"high\"";

  // max's only mark is on a3, so p1, p2, a1 and a2 are unread, and of those p1, p2 and a1 have the
  // priority "high".
  auto m = NewsFor(d, "max");
  EXPECT_EQ(m.Unread, 4);
  EXPECT_EQ(ids(m.Popup), (std::vector<std::string>{"p1", "p2", "a1"}));

  // One item as the browser sees it: every key, zero times, no "product".
  store::Data one;
  one.News = {item("x", "problem", "high", true)};
  one.News[0].ResolvedAt = Time::UnixUTC(1700000000);
  // Zero times serialize as year-1 timestamps, and the item's Product field does not appear in the
  // view.
  EXPECT_EQ(json::Marshal(NewsFor(one, "erika").Items[0]),
            R"({"id":"x","created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z","kind":"problem",)"
            R"("prio":"high","title":"Titel x","text":"","resolved":true,"resolved_at":"2023-11-14T22:13:20Z",)"
            R"("read":false,"image_id":""})");
  // Empty lists serialize as [], not null. Only the first 40 characters are compared, so the site
  // value is not checked here.
  EXPECT_EQ(json::Marshal(NewsFor(store::Data{}, "erika")).substr(0, 40), R"({"items":[],"unread":0,"popup":[],"site")");
}

TEST(News, RoutesMarkReadPerUser) {
  newsPanel p;
  ScopedEnv url("PANEL_VENDOR_URL", "https://vendor.test/");
  // "legacy" has no '|', so it belongs to no user and survives every read update.
  p.setNews({item("p1", "problem", "high"), item("a1", "news", "normal")}, {{"legacy", "x"}});

  auto w = p.Do("GET", "/api/news");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(w.body.find(R"("unread":2,"popup":[{"id":"p1")"), std::string::npos) << w.body;
  // The reply's site has no trailing slash, although PANEL_VENDOR_URL ends with one.
  EXPECT_NE(w.body.find(R"("site":"https://vendor.test"})"), std::string::npos) << w.body;

  struct {
    const char* body;
    int status;
    const char* has;  // a part of the reply
  } cases[] = {
      {R"({"id":"gone"})", 200, R"("unread":2)"},  // matches nothing, changes nothing
      {R"({"id":"p1"})", 200, R"("unread":1,"popup":[])"},
      {R"({"ID":"a1"})", 200, R"("unread":0)"},
      {R"({"id":1})", 400, R"({"error":"ungültige Anfrage"})"},
      {R"(["p1"])", 400, R"({"error":"ungültige Anfrage"})"},
      {"", 400, R"({"error":"ungültige Anfrage"})"},
  };
  for (const auto& c : cases) {
    auto r = p.Do("POST", "/api/news/read", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.body << " → " << r.body;
  }
  auto d = p.stored();
  // The id "gone" added no mark, because marks are only written for stored items.
  EXPECT_EQ(d.NewsRead, (std::map<std::string, std::string>{{"legacy", "x"}, {"erika|p1", "open"}, {"erika|a1", "open"}}));

  // The vendor resolves p1: new again for erika; reading it again stores "resolved".
  p.setNews({item("p1", "problem", "high", true), item("a1", "news", "normal")}, d.NewsRead);
  EXPECT_NE(p.Do("GET", "/api/news").body.find(R"("unread":1,"popup":[{"id":"p1")"), std::string::npos);
  const std::string other(64, 'm');
  p.session("max", other);
  // max marks everything with his own session. erika still has p1 unread afterwards.
  auto all = p.Do("POST", "/api/news/read", R"({"all":true})", other);
  EXPECT_NE(all.body.find(R"("unread":0,"popup":[])"), std::string::npos) << all.body;
  EXPECT_NE(p.Do("GET", "/api/news").body.find(R"("unread":1)"), std::string::npos) << "max's marks are his own";
  // With "all" set, the id is not needed: every stored item is marked, including the resolved p1
  // with "resolved".
  ASSERT_EQ(p.Do("POST", "/api/news/read", R"({"all":true,"id":"x"})").status, 200);
  d = p.stored();
  EXPECT_EQ(d.NewsRead["erika|p1"], "resolved");
  EXPECT_EQ(d.NewsRead["max|p1"], "resolved");
  EXPECT_EQ(d.NewsRead["max|a1"], "open");
}

// The background loop on a fake clock against the fake vendor: one vendor
// behaviour per round; after each round the stored news, the read marks and
// the cached pictures are what that round must leave.
TEST(NewsLoop, RoundsOnAFakeClock) {
  newsPanel p;
  FakeVendor v;
  ScopedEnv url("PANEL_VENDOR_URL", v.base() + "/");
  const std::string cache = BrandingDir();
  // Two valid picture ids of 16 lower-case hex digits.
  const std::string A = "0123456789abcdef", B = "fedcba9876543210";
  auto news = [](const std::string& items) { return VendorAnswer::Json(R"({"news":[)" + items + "]}"); };
  // A creation time with an offset, which round 0 checks is stored unchanged.
  const std::string p1open = R"({"id":"p1","kind":"problem","prio":"high","title":"Störung","created":"2026-01-02T03:04:05+01:00"})";
  const std::string p1done = R"({"id":"p1","kind":"problem","prio":"high","resolved":true,"resolved_at":"2026-01-03T00:00:00Z"})";
  const std::string a1 = R"({"id":"a1","kind":"news","prio":"normal","title":"Neu","image_id":"x"})";
  VendorAnswer down;
  down.hang_up = true;
  VendorAnswer slow = VendorAnswer::Json(R"({"news":[]})");
  // The delay of 3 s is far above the 500 ms limits given to NewsLoop below, so this round times
  // out.
  slow.delay = std::chrono::milliseconds(3000);
  VendorAnswer huge = VendorAnswer::Json(R"({"news":[)");
  // An unterminated list padded with 5 MiB, more than the news reply may be.
  huge.filler = 5u << 20;
  VendorAnswer moved;
  moved.status = 302;
  // The redirect target falls through to the handler's 404 answer.
  moved.headers = {{"Location", "/moved/news"}};

  struct Round {
    const char* name;
    VendorAnswer news, backgrounds;
    std::vector<std::string> want_news;
    std::vector<std::string> want_marks;  // keys of NewsRead
    std::vector<std::string> want_files;  // the cache's entries
  } rounds[] = {
      {"first list", news(p1open + "," + a1), VendorAnswer::Json(R"({"backgrounds":[{"ID":")" + A + R"("},{"id":")" + B + R"("}]})"),
       {"p1", "a1"}, {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"vendor hangs up", down, down, {"p1", "a1"}, {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"500", VendorAnswer::Json("{}", 500), VendorAnswer::Json("{}", 500), {"p1", "a1"}, {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"invalid JSON", VendorAnswer::Json(R"({"news":[{"id":)"), VendorAnswer::Json("<html>"), {"p1", "a1"},
       {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"wrong types", VendorAnswer::Json(R"({"news":[{"id":7}]})"), VendorAnswer::Json(R"({"backgrounds":"x"})"), {"p1", "a1"},
       {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"slower than the limit", slow, slow, {"p1", "a1"}, {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"body over 4 MiB", huge, huge, {"p1", "a1"}, {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"redirect to a path that fails", moved, moved, {"p1", "a1"}, {"erika|a1", "erika|p1", "legacy"}, {A, B}},
      {"p1 resolved, a1 and picture B withdrawn", news(p1done), VendorAnswer::Json(R"({"backgrounds":[{"id":")" + A + R"("}]})"),
       {"p1"}, {"erika|p1", "legacy"}, {A}},
      {"empty lists", news(""), VendorAnswer::Json(R"({"backgrounds":[]})"), {}, {"legacy"}, {}},
  };
  const int n = static_cast<int>(std::size(rounds));

  p.setNews({}, {{"erika|p1", "open"}, {"erika|a1", "open"}, {"max|old", "open"}, {"legacy", "x"}});
  // The fake vendor's handler reads the clock and appends to seen, hence the atomic and the mutex.
  std::atomic<int64_t> clock_ms{0};
  int round = -1;
  std::vector<std::pair<int64_t, std::string>> seen;  // fake time and target of each vendor request
  std::mutex seen_mu;
  // Installs round i's answers. The two pictures are served in every round, so whether a download
  // happens depends only on the cache.
  auto serveRound = [&](int i) {
    v.Set([&, i](const VendorCall& c) {
      {
        std::lock_guard<std::mutex> l(seen_mu);
        seen.emplace_back(clock_ms.load(), c.target);
      }
      if (c.target == "/api/v1/news?product=game") return rounds[i].news;
      if (c.target == "/api/v1/backgrounds?product=game") return rounds[i].backgrounds;
      if (c.target == "/media/bg/" + A) return VendorAnswer::Json(kPNG);
      if (c.target == "/media/bg/" + B) return VendorAnswer::Json(kWEBP);
      return VendorAnswer::Json("{}", 404);
    });
  };
  // Directory order is unspecified, so the file names are sorted. The marks come sorted from the
  // map.
  auto check = [&](int i) {
    SCOPED_TRACE(rounds[i].name);
    auto d = p.stored();
    std::vector<std::string> got;
    for (const auto& it : d.News) got.push_back(it.ID);
    EXPECT_EQ(got, rounds[i].want_news);
    std::vector<std::string> marks;
    for (const auto& [k, _] : d.NewsRead) marks.push_back(k);
    EXPECT_EQ(marks, rounds[i].want_marks);
    std::vector<std::string> files;
    if (fs::exists(cache))
      for (const auto& e : fs::directory_iterator(cache)) files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, rounds[i].want_files);
    if (i == 0 && !d.News.empty()) {
      // stored as the vendor sent it: its time with its offset, its product
      EXPECT_EQ(d.News[0].Created.Format(), "2026-01-02T03:04:05+01:00");
      EXPECT_EQ(d.News[1].ImageID, "x");
      struct stat st{};
      EXPECT_EQ(::stat(cache.c_str(), &st), 0);
      // 0750 is the mode FetchBackgrounds passes to MkdirAll for the cache folder.
      EXPECT_EQ(st.st_mode & 07777, 0750u) << "the cache folder as the loop made it";
    }
  };

  // Short limits, so the slow round fails quickly.
  Loop l = NewsLoop(NewsFetch{500, 500});
  EXPECT_EQ(l.first, std::chrono::seconds(30));
  EXPECT_EQ(l.every, std::chrono::minutes(30));
  // The callback gets each wait before a round. It advances the fake clock, checks the round that
  // just ran and installs the next round's answers. For round to reach n, it must be called once
  // more after the last round.
  RunLoop(*p.s, l, [&](std::chrono::milliseconds d) {
    clock_ms += d.count();
    if (round >= 0) check(round);
    if (++round < n) serveRound(round);
  }, n);
  EXPECT_EQ(round, n);

  // Every round asked for the news at 30 s + k × 30 min, then for the
  // pictures; pictures were downloaded once, in the first round.
  std::lock_guard<std::mutex> lk(seen_mu);
  std::vector<int64_t> news_at;
  int downloads = 0;
  for (const auto& [t, target] : seen) {
    if (target.starts_with("/api/v1/news")) news_at.push_back(t);
    if (target.starts_with("/media/bg/")) ++downloads;
    EXPECT_TRUE(target.starts_with("/api/v1/") || target.starts_with("/media/bg/") || target.starts_with("/moved/"))
        << target;
  }
  ASSERT_EQ(news_at.size(), size_t(n));
  // The news request of round i happens at 30 s plus i × 30 min, e.g. round 2 at 30 000 + 3 600
  // 000 ms.
  for (int i = 0; i < n; ++i) EXPECT_EQ(news_at[i], 30'000 + i * 1'800'000) << i;
  // Only round 0 downloads A and B. Later rounds either cannot read the list or find the pictures
  // as regular files in the cache.
  EXPECT_EQ(downloads, 2);
}

TEST(NewsLoop, IsInTheBackgroundLoopsAndSkipsAnUnsetVendor) {
  auto loops = BackgroundLoops();
  std::vector<std::string> names;
  for (const auto& l : loops) names.push_back(l.name);
  // The loops' names in the order BackgroundLoops returns them.
  EXPECT_EQ(names, (std::vector<std::string>{"housekeeping", "apt", "updates", "news", "notify", "disk", "stats"}));

  newsPanel p;
  FakeVendor v;
  ScopedEnv url("PANEL_VENDOR_URL", v.base() + "/vendor.example.com");
  NewsRound(*p.s);
  // The header says a vendor on the documentation domain is not asked. The round makes no call at
  // all.
  EXPECT_TRUE(v.Calls().empty()) << "the documentation domain is no vendor";
}

// One round against a list that tries every kind of picture.
TEST(Backgrounds, OnlyAcceptedPicturesAreKept) {
  testing::ScopedProduct game{"game", "9443"};
  TempDir t;
  FakeVendor v;
  ScopedEnv url("PANEL_VENDOR_URL", v.base());
  // The folder's leftovers are made below; FetchBackgrounds creates the folder when it is missing.
  const std::string dir = t / "data/branding";
  struct Pic {
    const char* id;
    VendorAnswer answer;
    bool kept;
  };
  auto bytes = [](std::string b) { return VendorAnswer::Json(std::move(b)); };
  VendorAnswer over = bytes(kPNG);
  // 9 MiB is above the 8 MiB kept at most, so the picture is refused.
  over.filler = (9u << 20) - kPNG.size();  // 9 MiB
  VendorAnswer exact = bytes(kPNG);
  // Exactly 8 MiB is still within the limit and kept.
  exact.filler = (8u << 20) - kPNG.size();  // exactly 8 MiB
  VendorAnswer missing = bytes("nope");
  missing.status = 404;
  VendorAnswer moved;
  moved.status = 301;
  // The redirect is followed, and the PNG served at its target is kept under b0's id.
  moved.headers = {{"Location", "/media/bg/00000000000000aa"}};
  std::vector<Pic> pics = {
      {"00000000000000a1", bytes(kPNG), true},
      {"00000000000000a2", bytes(kJPEG), true},
      {"00000000000000a3", bytes(kWEBP), true},
      {"00000000000000a4", bytes("GIF89a......"), false},
      {"00000000000000a5", bytes("<html><script>alert(1)</script>"), false},
      {"00000000000000a6", bytes("  \x89PNG"), false},
      {"00000000000000a7", over, false},
      {"00000000000000a8", exact, true},
      {"00000000000000a9", missing, false},
      {"00000000000000b0", moved, true},  // followed to a picture
      {"ABCDEF0123456789", bytes(kPNG), false},  // not an id: never asked for
      {"0123456789abcde", bytes(kPNG), false},
      {"../../etc/passwd", bytes(kPNG), false},
  };
  std::string list = R"({"backgrounds":[)";
  for (const auto& x : pics) list += std::string(R"({"id":)") + json::Marshal(std::string(x.id)) + R"(,"url":"/x"},)";
  // The duplicate a1 is skipped, so it is neither downloaded twice nor counted twice against the
  // 32-picture limit.
  list += R"({"id":"00000000000000a1"}]})";  // listed twice
  v.Set([&](const VendorCall& c) {
    if (c.target == "/api/v1/backgrounds?product=game") return VendorAnswer::Json(list);
    if (c.target == "/media/bg/00000000000000aa") return VendorAnswer::Json(kPNG);
    for (const auto& x : pics)
      if (c.target == std::string("/media/bg/") + x.id) return x.answer;
    return VendorAnswer::Json("{}", 404);
  });
  // Leftovers of earlier rounds: a withdrawn picture, a stray file, an
  // upper-case name, a folder, an interrupted write.
  fs::create_directories(dir + "/sub");
  for (const char* f : {"1111111111111111", "notes.txt", "ABCDEF0123456789", "00000000000000a1.part", "sub/x"})
    std::ofstream(dir + "/" + f) << "old";

  ASSERT_TRUE(FetchBackgrounds(dir, NewsFetch{2000, 2000}));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  for (const auto& x : pics)
    if (x.kept) want.push_back(x.id);
  // Only the kept ids remain. The pics list is already in sorted order, so want can be compared
  // with the sorted names.
  EXPECT_EQ(files, want);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/00000000000000a1").c_str(), &st), 0);
  // Kept pictures have mode 0640, which fetchPicture sets on the .part file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::file_size(dir + "/00000000000000a8"), 8u << 20);
  for (const auto& c : v.Calls()) {
    EXPECT_EQ(c.method, "GET");
    EXPECT_EQ(c.body, "");
    // The vendor sees plain GETs with no body, no cookie, no user agent and no authorization.
    EXPECT_EQ(c.Header("cookie") + c.Header("user-agent") + c.Header("authorization"), "") << c.target;
  }

  // Next round: the kept pictures are not fetched again, the refused ones are
  // tried again; a list that cannot be read leaves the cache alone.
  v.Clear();
  // Cached pictures are skipped and refused ones are asked for again.
  ASSERT_TRUE(FetchBackgrounds(dir, NewsFetch{2000, 2000}));
  std::set<std::string> asked;
  for (const auto& c : v.Calls()) asked.insert(c.target);
  EXPECT_FALSE(asked.contains("/media/bg/00000000000000a1"));
  EXPECT_TRUE(asked.contains("/media/bg/00000000000000a4"));
  v.Set([](const VendorCall&) { return VendorAnswer::Json("{}", 503); });
  // A 503 for the list makes FetchBackgrounds fail before it touches the cache.
  EXPECT_FALSE(FetchBackgrounds(dir, NewsFetch{2000, 2000}));
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())), want.size());
}

// The reply's bytes, wherever the handler put them.
std::string bodyOf(const Response& w) { return w.static_body.data() ? std::string(w.static_body) : w.body; }

TEST(Backgrounds, LoginPicture) {
  newsPanel p;
  const std::string dir = BrandingDir();
  auto get = [&](const std::string& target) {
    Request q;
    q.method = "GET";
    q.target = target;
    size_t qm = target.find('?');
    q.path = target.substr(0, qm);
    if (qm != std::string::npos) q.query = target.substr(qm + 1);
    Response w;
    auto m = p.r.Find(q);
    (*m.handler)(q, w);  // public: no cookie
    return w;
  };
  auto w = get("/api/branding/login-bg");
  // With no folder, listDir finds no names and the route answers with the plain 404.
  EXPECT_EQ(w.status, 404) << "no cache folder yet";
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");

  fs::create_directories(dir);
  std::ofstream(dir + "/notes.txt") << kPNG;
  std::ofstream(dir + "/ABCDEF0123456789") << kPNG;
  // Neither name is a valid id, so both are filtered out before any file is opened.
  EXPECT_EQ(get("/api/branding/login-bg").status, 404) << "no picture under a valid name";

  std::ofstream(dir + "/00000000000000a1") << kPNG;
  std::ofstream(dir + "/00000000000000a2") << kJPEG;
  // A valid id whose content PictureType rejects, so the route answers 404 when it is picked.
  std::ofstream(dir + "/0123456789abcdef") << "<html>not a picture</html>";
  std::map<std::string, int> served;
  for (int i = 0; i < 200; ++i) {
    // The upper-case id is invalid, so each request picks at random among the three valid names.
    // "&t=" only makes each target different.
    auto r = get("/api/branding/login-bg?id=ABCDEF0123456789&t=" + std::to_string(i));
    if (r.status == 200) {
      EXPECT_EQ(r.Get("Cache-Control"), "no-cache");
      const std::string b = bodyOf(r);
      served[r.Get("Content-Type") + (b == kPNG ? " png" : b == kJPEG ? " jpeg" : " ?")]++;
    } else {
      EXPECT_EQ(r.body, "404 page not found\n");
      served["404"]++;
    }
  }
  // A random pick among the three valid names; the one that is no picture is
  // never served.
  EXPECT_EQ(served.size(), 3u);
  EXPECT_GT(served["image/png png"], 0);
  EXPECT_GT(served["image/jpeg jpeg"], 0);
  EXPECT_GT(served["404"], 0);

  auto a2 = get("/api/branding/login-bg?id=00000000000000a2");
  EXPECT_EQ(a2.status, 200);
  EXPECT_EQ(bodyOf(a2), kJPEG);
  // The picture is replaced while a reply still holds the old one: the reply
  // keeps its bytes, the next one gets the new picture.
  std::ofstream(dir + "/00000000000000a3.new") << kPNG;
  // The rename replaces the directory entry, while a2's reply still holds a mapping of the old
  // file, so its bytes stay the JPEG.
  fs::rename(dir + "/00000000000000a3.new", dir + "/00000000000000a2");
  EXPECT_EQ(bodyOf(a2), kJPEG);
  EXPECT_EQ(bodyOf(get("/api/branding/login-bg?id=00000000000000a2")), kPNG);
  EXPECT_EQ(get("/api/branding/login-bg?id=00000000000000ff").status, 404) << "a valid id that is not cached";
  ::mkfifo((dir + "/00000000000000b1").c_str(), 0600);
  // The file is opened with O_NONBLOCK, so the open returns at once, and a FIFO is refused because
  // it is not a regular file.
  EXPECT_EQ(get("/api/branding/login-bg?id=00000000000000b1").status, 404) << "no wait on a FIFO";
  fs::create_symlink(dir + "/00000000000000a1", dir + "/00000000000000b2");
  // The file is opened with O_NOFOLLOW, so opening through the link fails.
  EXPECT_EQ(get("/api/branding/login-bg?id=00000000000000b2").status, 404) << "links are not followed";
  std::ofstream(dir + "/00000000000000b3");
  // Only files of 1 byte or more are mapped.
  EXPECT_EQ(get("/api/branding/login-bg?id=00000000000000b3").status, 404) << "an empty file";
}

TEST(PictureType, AcceptedPictureTypes) {
  EXPECT_EQ(PictureType("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
  EXPECT_EQ(PictureType(std::string("\x89PNG\r\n\x1A\n", 8)), "image/png");
  EXPECT_EQ(PictureType("RIFF\x10\0\0\0WEBPVP8 "), "");  // cut at the NUL by the literal
  EXPECT_EQ(PictureType(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  // A RIFF header with another type after it is refused.
  EXPECT_EQ(PictureType(std::string("RIFF\x10\0\0\0WAVEfmt ", 16)), "");
  EXPECT_EQ(PictureType("GIF89a"), "");
  EXPECT_EQ(PictureType("BM"), "");
  // The signature must start at the first byte; a leading blank is refused.
  EXPECT_EQ(PictureType(" \xFF\xD8\xFF"), "");
  EXPECT_EQ(PictureType(""), "");
}

}  // namespace
}  // namespace panel::web

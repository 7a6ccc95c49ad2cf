/*
 * Tests the static file handler against small in-memory trees: which tree answers a path, the
 * fallback to index.html, byte ranges, ETag-based conditional requests, the gzip choice from
 * Accept-Encoding and the pre-compressed ".gz" forms. A last test checks the trees embedded at
 * build time. Each test builds a Handler from the trees and drives it through get(), which sends
 * one GET and collects status, body and the whole response.
 */
#include "web/static.h"

#include <gtest/gtest.h>

#include "game/static_files.h"

namespace panel::web {
namespace {

// The core tree. core.js holds the ten digits so that range arithmetic reads directly: byte n is
// the digit n.
const StaticFS kCore = {
    {"index.html", "<!DOCTYPE html><title>Panel</title>"},
    {"core.js", "0123456789"},
    {"app.css", "body{}"},
    {"favicon.svg", "<svg>core</svg>"},
};
// Shares favicon.svg with kCore so the product-over-core order shows; its other two files exist
// only here.
const StaticFS kProduct = {
    {"favicon.svg", "<svg>game</svg>"},
    {"theme.css", ":root{}"},
    {"product.js", "P"},
};

struct got {
  int status;
  std::string body;
  Response res;
};

// The body is taken from static_body when that points somewhere, else from body, because the
// handler may answer either way: bytes straight from a tree, or an assembled body such as a
// multipart one.
got get(const Handler& h, std::string path, std::vector<std::pair<std::string, std::string>> hdrs = {}) {
  Request req;
  req.method = "GET";
  req.path = std::move(path);
  for (auto& [k, v] : hdrs) req.headers.emplace(k, v);
  Response res;
  h(req, res);
  std::string body = res.static_body.data() != nullptr ? std::string(res.static_body) : res.body;
  return {res.status, body, res};
}

// "/servers/abc" and "/api/unknown" get index.html, so client-side routes load the app;
// "/../core.js" still resolves to core.js rather than falling back.
TEST(StaticHandler, ProductFilesOverCoreFilesAndIndexForUnknownPaths) {
  Handler h = StaticHandler(kCore, &kProduct);
  struct Case {
    std::string path, body, type;
  };
  const std::vector<Case> cases = {
      {"/", "<!DOCTYPE html><title>Panel</title>", "text/html; charset=utf-8"},
      {"/index.html", "<!DOCTYPE html><title>Panel</title>", "text/html; charset=utf-8"},
      {"/favicon.svg", "<svg>game</svg>", "image/svg+xml"},
      {"/core.js", "0123456789", "text/javascript; charset=utf-8"},
      {"/theme.css", ":root{}", "text/css; charset=utf-8"},
      {"/app.css", "body{}", "text/css; charset=utf-8"},
      {"/servers/abc", "<!DOCTYPE html><title>Panel</title>", "text/html; charset=utf-8"},
      {"/api/unknown", "<!DOCTYPE html><title>Panel</title>", "text/html; charset=utf-8"},
      {"/../core.js", "0123456789", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    got g = get(h, c.path);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, c.body);
    EXPECT_EQ(g.res.Get("Content-Type"), c.type);
    EXPECT_EQ(g.res.Get("Cache-Control"), "no-cache");
  }
  // Without a product tree the core's own icon is served.
  EXPECT_EQ(get(StaticHandler(kCore, nullptr), "/favicon.svg").body, "<svg>core</svg>");
}

TEST(StaticHandler, ByteRanges) {
  Handler h = StaticHandler(kCore, &kProduct);  // core.js is "0123456789"
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"pages=1-2", 416, "", "bytes */10"},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: sent once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    got g = get(h, "/core.js", {{"Range", c.range}});
    EXPECT_EQ(g.status, c.status);
    // A 416 body is not checked, only its status and Content-Range.
    if (c.status != 416) {
      EXPECT_EQ(g.body, c.body);
    }
    EXPECT_EQ(g.res.Get("Content-Range"), c.content_range);
    EXPECT_EQ(g.res.Get("Cache-Control"), "no-cache");
  }

  // Two disjoint ranges give a multipart body; the boundary is read back from Content-Type because
  // the handler picks it.
  got multi = get(h, "/core.js", {{"Range", "bytes=0-1,8-9"}});
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.res.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  // Each part is a boundary line, its own Content-Range and the file's Content-Type, a blank line,
  // the bytes and CRLF; the closing boundary ends with "--".
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/javascript; "
                            "charset=utf-8\r\n\r\n01\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/javascript; "
                            "charset=utf-8\r\n\r\n89\r\n--" +
                            boundary + "--\r\n");
}

TEST(StaticHandler, ValidatorsAndConditionalRequests) {
  Handler h = StaticHandler(kCore, &kProduct);
  got first = get(h, "/core.js");
  std::string etag = first.res.Get("ETag");
  ASSERT_FALSE(etag.empty());
  // Different files carry different ETags.
  EXPECT_NE(get(h, "/app.css").res.Get("ETag"), etag);

  // A matching If-None-Match gives 304 with an empty body and still no-cache, so the browser
  // revalidates again next time.
  got again = get(h, "/core.js", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.res.Get("Cache-Control"), "no-cache");

  // A range against a stale copy sends the whole file.
  got stale = get(h, "/core.js", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}});
  // An If-Range that differs from the current ETag makes the handler ignore the range.
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  got fresh = get(h, "/core.js", {{"Range", "bytes=0-1"}, {"If-Range", etag}});
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(fresh.body, "01");
}

TEST(StaticHandler, AcceptEncoding) {
  // The name is matched without regard to case ("GZIP"); q=0 in any spelling refuses; an explicit
  // gzip entry overrides "*" either way; a low but nonzero weight still accepts; "gzipx" is no
  // match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},           {"gzip, deflate, br", true}, {"GZIP;q=0.5", true},  {"x-gzip", true},
      {"*", true},              {"", false},                 {"br, deflate", false}, {"identity", false},
      {"gzip;q=0", false},      {"gzip; q=0.000", false},    {"*;q=0", false},       {"gzip;q=0, *", false},
      {"*;q=0, gzip;q=1", true}, {"br;q=1, gzip;q=0.1", true}, {"gzipx", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(AcceptsGzip(header), want) << header;
}

TEST(StaticHandler, CompressedTwins) {
  // core.js and favicon.svg have twins here; orphan.gz has no plain partner, so it is an ordinary
  // file.
  const StaticFS core = {
      {"index.html", "<!DOCTYPE html>"}, {"core.js", "0123456789"}, {"core.js.gz", "GZ-core"},
      {"favicon.svg", "<svg>core</svg>"}, {"favicon.svg.gz", "GZ-core-icon"}, {"orphan.gz", "O"},
  };
  const StaticFS product = {{"favicon.svg", "<svg>game</svg>"}};
  Handler h = StaticHandler(core, &product);
  const std::pair<std::string, std::string> gz = {"Accept-Encoding", "gzip, deflate"};

  got plain = get(h, "/core.js");
  EXPECT_EQ(plain.body, "0123456789");
  EXPECT_EQ(plain.res.Get("Content-Encoding"), "");
  // Vary is set on the plain answer too, since the file has a twin and caches must key on
  // Accept-Encoding.
  EXPECT_EQ(plain.res.Get("Vary"), "Accept-Encoding");
  got packed = get(h, "/core.js", {gz});
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.body, "GZ-core");
  EXPECT_EQ(packed.res.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.res.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(packed.res.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(packed.res.Get("Vary"), "Accept-Encoding");
  // each form has its own validator
  const std::string etag = packed.res.Get("ETag");
  EXPECT_NE(etag, plain.res.Get("ETag"));
  // The twin's ETag matches only when the request would get gzip; without Accept-Encoding the
  // plain form is chosen, its ETag differs, so 200.
  EXPECT_EQ(get(h, "/core.js", {gz, {"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(get(h, "/core.js", {{"If-None-Match", etag}}).status, 200);
  EXPECT_EQ(get(h, "/core.js", {{"Accept-Encoding", "gzip;q=0"}}).body, "0123456789");
  // ranges address the plain file
  got part = get(h, "/core.js", {gz, {"Range", "bytes=0-1"}});
  // A range with gzip accepted addresses the plain bytes and carries no Content-Encoding.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "01");
  EXPECT_EQ(part.res.Get("Content-Encoding"), "");
  // the product's icon shadows the core's and never gets the core's twin
  got icon = get(h, "/favicon.svg", {gz});
  EXPECT_EQ(icon.body, "<svg>game</svg>");
  EXPECT_EQ(icon.res.Get("Content-Encoding"), "");
  // The product tree has no twin for its icon, so there is no alternative form and no Vary.
  EXPECT_EQ(icon.res.Get("Vary"), "");
  // a twin is no file of its own; a .gz without a partner is
  EXPECT_EQ(get(h, "/core.js.gz").body, "<!DOCTYPE html>");
  EXPECT_EQ(get(h, "/orphan.gz").body, "O");
}

TEST(StaticHandler, EmbeddedTreesHoldTheBrowserFiles) {
  // These check the real embedded trees.
  for (const char* name : {"index.html", "core.js", "app.css", "theme-init.js", "favicon.svg"}) {
    EXPECT_TRUE(CoreFiles().contains(name)) << name;
  }
  for (const char* name : {"product.js", "theme.css", "favicon.svg"}) {
    EXPECT_TRUE(game::StaticFiles().contains(name)) << name;
  }
  // Bytes arrive unchanged, including the last one.
  std::string_view index = CoreFiles().at("index.html");
  EXPECT_TRUE(index.starts_with("<!DOCTYPE html>")) << index.substr(0, 40);
  // The trailing newline shows the embedding keeps the final byte.
  EXPECT_EQ(index.back(), '\n');
  // the build made gzip twins of the larger text files
  for (const char* name : {"core.js.gz", "app.css.gz", "index.html.gz"}) {
    ASSERT_TRUE(CoreFiles().contains(name)) << name;
    EXPECT_TRUE(CoreFiles().at(name).starts_with("\x1f\x8b")) << name;
  }
  EXPECT_TRUE(game::StaticFiles().contains("theme.css.gz"));
}

}  // namespace
}  // namespace panel::web

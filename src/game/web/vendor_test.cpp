/*
 * Tests the vendor reader against a fake catalogue server that serves files from a temporary
 * directory and answers chosen paths with error statuses. PANEL_VENDOR_URL points the reader at
 * that server, and VendorGet decodes a JSON answer into a struct through its json visitor. Status
 * errors, decoding errors, the size cap and an unreachable address each get a case.
 */
#include "web/vendor.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::web {
namespace {

namespace fs = std::filesystem;
using testing::FakeCatalogue;
using testing::ScopedEnv;
using testing::TempDir;

// The served document spells the key "Items" and carries an extra field, yet the test expects both
// items, so matching this key ignores case and unknown fields are skipped.
struct news {
  std::vector<std::string> items;
  template <class V>
  void json(V& v) {
    v("items", items);
  }
};

TEST(Vendor, CommonReader) {
  TempDir t;
  fs::create_directories(t.path() + "/api/v1");
  std::ofstream(t.path() + "/api/v1/news") << R"({"Items":["a","b"],"other":1})";
  // A string where a list is expected, so VendorGet must fail while decoding.
  std::ofstream(t.path() + "/api/v1/bad") << R"({"items":"nope"})";
  FakeCatalogue vendor({"--dir", t.path(), "--fail", "/api/v1/gone=404", "--fail", "/api/v1/busy=503"});
  // The trailing slashes are dropped, so VendorURL equals the bare base address.
  ScopedEnv url("PANEL_VENDOR_URL", vendor.base() + "//");
  EXPECT_EQ(VendorURL(), vendor.base());

  news n;
  ASSERT_TRUE(VendorGet("/api/v1/news", n));
  EXPECT_EQ(n.items, (std::vector<std::string>{"a", "b"}));
  auto st = VendorGet("/api/v1/gone", n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "HTTP Not Found");
  EXPECT_EQ(VendorGet("/api/v1/busy", n).error().text, "HTTP Service Unavailable");
  EXPECT_FALSE(VendorGet("/api/v1/bad", n)) << "a decoding error";
  // An answer over 4 MiB is cut and cannot be decoded.
  EXPECT_FALSE(VendorGet("/gen/" + std::to_string(kVendorMaxBytes + 10), n));

  // VendorFetch returns the raw answer; with a 10-byte cap the generated body "abcdefghij…" is cut
  // to its first 10 letters, the status stays 200 and cut is set.
  VendorRequest r;
  r.path = "/gen/100";
  r.max_bytes = 10;
  auto rep = VendorFetch(r);
  ASSERT_TRUE(rep) << rep.error().text;
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->body, "abcdefghij");
  EXPECT_TRUE(rep->cut);
}

// Port 1 refuses connections, so the error carries the Go-style transport wording with the full
// URL.
TEST(Vendor, UnreachableAndNotConfigured) {
  ScopedEnv url("PANEL_VENDOR_URL", "http://127.0.0.1:1");
  news n;
  auto st = VendorGet("/api/v1/news", n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Get \"http://127.0.0.1:1/api/v1/news\": ")) << st.error().text;
  EXPECT_TRUE(VendorConfigured());
  // An unreachable address still counts as configured, but this one makes VendorConfigured report
  // false.
  ScopedEnv doc("PANEL_VENDOR_URL", "https://vendor.example.com/");
  EXPECT_FALSE(VendorConfigured());
}

TEST(Vendor, StatusErrors) {
  EXPECT_EQ(errStatus(404).text, "HTTP Not Found");
  EXPECT_EQ(errStatus(500).text, "HTTP Internal Server Error");
  EXPECT_EQ(errStatus(418).text, "HTTP I'm a teapot");
  // A status without a known reason phrase falls back to its number.
  EXPECT_EQ(errStatus(299).text, "HTTP 299");
}

}  // namespace
}  // namespace panel::web

#include "web/compress.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace panel::web {
namespace {

std::string gunzip(const std::string& z) {
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

TEST(CompressTest, OnlyLargeJSONForBrowsersThatTakeGzip) {
  std::string big = "[";
  for (int i = 0; i < 400; ++i) big += "{\"t\":\"2026-12-17T10:00:00+01:00\",\"cpu\":12.5},";
  big.back() = ']';
  Request gz;
  gz.headers.emplace("Accept-Encoding", "gzip, deflate, br");
  Request plain;
  plain.headers.emplace("Accept-Encoding", "gzip;q=0, br");

  Response w;
  w.Set("Content-Type", "application/json; charset=utf-8");
  w.body = big;
  CompressReply(gz, w);
  EXPECT_EQ(w.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.Get("Vary"), "Accept-Encoding");
  EXPECT_LT(w.body.size(), big.size() / 5);
  EXPECT_EQ(gunzip(w.body), big);

  Response untouched[3];
  for (auto& r : untouched) {
    r.Set("Content-Type", "application/json");
    r.body = big;
  }
  untouched[1].body = "{\"ok\":true}";  // below the threshold
  untouched[2].Set("Content-Type", "text/plain");
  CompressReply(plain, untouched[0]);
  CompressReply(gz, untouched[1]);
  CompressReply(gz, untouched[2]);
  for (auto& r : untouched) EXPECT_EQ(r.Get("Content-Encoding"), "");
  EXPECT_EQ(untouched[0].body, big);
}

}  // namespace
}  // namespace panel::web

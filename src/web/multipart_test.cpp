/*
 * Tests FormBoundary on letter case, quoted values, extra parameters, a wrong media type and the
 * 70-character limit. Tests FindFormFile on several parts, escaped filenames, near-delimiters
 * inside data, bodies cut short and fields that are missing.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>

namespace panel::web {
namespace {

TEST(Multipart, Boundary) {
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=----abc"), "----abc");
  // Quoting keeps both the blank and the ';' in the boundary.
  EXPECT_EQ(FormBoundary("Multipart/Form-Data;boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(FormBoundary("multipart/form-data; charset=utf-8; boundary=x"), "x");
  EXPECT_EQ(FormBoundary("multipart/mixed; boundary=x"), "");
  EXPECT_EQ(FormBoundary("multipart/form-data"), "");
  // An empty value counts as no boundary.
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary="), "");
  // 71 characters is one more than the limit of 70.
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

TEST(Multipart, FindsTheNamedFileAmongParts) {
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhallo\r\n"
      "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nPK\r\n--Xy\r\nZ\r\n--XyZ--\r\n";
  auto f = FindFormFile(body, "XyZ", "file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "a \"b\".zip");
  // "\r\n--Xy\r\n" does not match "\r\n--XyZ", so it stays part of the file's data.
  EXPECT_EQ(f->data, "PK\r\n--Xy\r\nZ");  // a near-delimiter inside the data stays data
  auto n = FindFormFile(body, "XyZ", "note");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->filename, "");
  EXPECT_EQ(n->data, "hallo");
}

TEST(Multipart, IncompleteOrMissing) {
  const std::string whole = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\ndata\r\n--b--\r\n";
  ASSERT_TRUE(FindFormFile(whole, "b", "file"));
  // Cut 0 leaves no delimiter, cut 3 leaves "--b" without CRLF, and cuts 20 and 60 fall inside the
  // 64-byte delimiter and header lines, before the blank line. The last cut stops right after
  // "data", before CRLF and the closing delimiter.
  for (size_t cut : {0ul, 3ul, 20ul, 60ul, whole.find("data") + 4})
    EXPECT_FALSE(FindFormFile(whole.substr(0, cut), "b", "file")) << cut;
  EXPECT_FALSE(FindFormFile(whole, "b", "other"));
  EXPECT_FALSE(FindFormFile(whole, "", "file"));
  // A body that holds only the closing delimiter has no parts.
  EXPECT_FALSE(FindFormFile("--b--\r\n", "b", "file"));
  // name="file2" is another field, not a prefix match.
  EXPECT_FALSE(FindFormFile("--b\r\nContent-Disposition: form-data; name=\"file2\"\r\n\r\nx\r\n--b--", "b", "file"));
}

}  // namespace
}  // namespace panel::web

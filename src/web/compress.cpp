#include "web/compress.h"

#include <zlib.h>

#include <string>

#include "core/goutil.h"
#include "web/static.h"

namespace panel::web {

namespace {

bool gzipString(std::string_view in, std::string* out) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

void CompressReply(const Request& r, Response& w) {
  if (w.stream || w.body_stream || w.static_body.data() != nullptr || w.body.size() < kCompressMin) return;
  if (!w.Get("Content-Encoding").empty() || !go::HasPrefix(w.Get("Content-Type"), "application/json")) return;
  if (!AcceptsGzip(r.Header("Accept-Encoding"))) return;
  std::string z;
  if (!gzipString(w.body, &z) || z.size() >= w.body.size()) return;
  w.body = std::move(z);
  w.Set("Content-Encoding", "gzip");
  w.Set("Vary", "Accept-Encoding");
}

}  // namespace panel::web

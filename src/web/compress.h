#pragma once
// Compressed JSON replies: a browser that accepts gzip gets JSON replies of
// kCompressMin bytes or more compressed (the 30-day statistics are half a
// megabyte as text). Files have their own precompressed twins (static.cpp);
// streamed and file-backed replies are left alone.
#include <cstddef>
#include <string_view>

#include "web/http.h"

namespace panel::web {

inline constexpr std::size_t kCompressMin = 1024;

// Compresses w's JSON body in place when r accepts gzip (AcceptsGzip of
// static.h) and the body is at least kCompressMin bytes; sets
// Content-Encoding and Vary.
void CompressReply(const Request& r, Response& w);

}  // namespace panel::web

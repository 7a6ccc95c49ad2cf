#pragma once
// Serves the browser application from embedded file trees.
#include "web/http.h"
#include "web/product.h"

namespace panel::web {

// Handler for GET/HEAD: a name is looked up first in *product (may be null),
// then in core; "/" and every unknown path answer "index.html". Responses carry
// "Cache-Control: no-cache", a content type by extension and honour byte
// ranges. A tree's "<name>.gz" is the gzip form of its "<name>" and is sent,
// with its own ETag, to clients that accept gzip and ask for no range. Both
// trees must outlive the handler.
Handler StaticHandler(const StaticFS& core, const StaticFS* product);

// Whether an Accept-Encoding header value admits gzip (an explicit "gzip" or
// "x-gzip" entry decides, else "*"; a weight of 0 refuses).
bool AcceptsGzip(std::string_view header);

// The core's browser files, embedded at build time from ui/core/.
const StaticFS& CoreFiles();

}  // namespace panel::web

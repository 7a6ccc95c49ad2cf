#pragma once
// Outbound HTTP(S) of the whole system (server software catalogues, vendor
// server, news, online updates), on libcurl: one set of options for every
// request, one shared cache of name lookups and TLS sessions, Go-style
// transport error texts.
#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace panel::net {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// libcurl's process-wide set-up; safe to call from any thread, any number of
// times, and needed before the first share or easy handle is made.
void GlobalInit();

// "redazedivu/0.10.2 (<contact>)", sent with every outbound request.
std::string UserAgent();

// The scheme ("http", "https", …) and host of url, lower case; false when
// url cannot be parsed.
bool SchemeAndHost(const std::string& url, std::string* scheme, std::string* host);

// An address literal of this machine (127.0.0.0/8, ::1, bracketed or not) or
// "localhost".
bool LoopbackHost(std::string host);

// A handle for a GET of url: User-Agent, http/https only (https only after
// redirects when the first address was https), redirects followed (at most
// 10), compressed answers accepted, the whole-transfer limit timeout_ms.
// errbuf (CURL_ERROR_SIZE bytes) receives libcurl's detailed error text.
// share: an optional share handle (see SharedCache).
// https_only_redirects: redirects may only lead to https addresses.
Easy NewGet(const std::string& url, long timeout_ms, char* errbuf, CURLSH* share, bool https_only_redirects = false);

// The process-wide share handle: name lookups and TLS sessions reused across
// requests and threads (connections are not shared; libcurl does not support
// that between concurrent threads). Never destroyed.
CURLSH* SharedCache();

// `Get "<url>": <detail>` — the text of a failed request without an answer.
std::string TransportError(const std::string& url, CURLcode rc, const char* errbuf);

struct GetOptions {
  long timeout_ms = 60'000;          // request and answer together
  size_t max_bytes = 8u << 20;       // bytes of the body kept; the rest is dropped
  std::vector<std::string> headers;  // extra "Name: value" lines
};

struct Reply {
  long status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than max_bytes
};

// One GET on the shared cache. Any answer (every status) is a Reply; only a
// request that got no answer is an error: TransportError's text, kind
// Unavailable. A body over the cap is cut there, not failed.
Result<Reply> Get(const std::string& url, const GetOptions& opt = {});

}  // namespace panel::net

#pragma once
// Small pieces shared by the catalogue client and the downloader: libcurl
// set-up once per process, an owning easy handle with the options every
// outbound request of the game side uses, and Go-style transport error texts.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace panel::game::agent::curlutil {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// libcurl's process-wide set-up; safe to call from any thread, any number of
// times, and needed before the first share or easy handle is made.
void GlobalInit();

// The scheme ("http", "https", …) and host of url, lower case; false when
// url cannot be parsed.
bool SchemeAndHost(const std::string& url, std::string* scheme, std::string* host);

// A handle for a GET of url: User-Agent, http/https only (https only after
// redirects when the first address was https), redirects followed (at most
// 10), compressed answers accepted, the whole-transfer limit timeout_ms.
// errbuf (CURL_ERROR_SIZE bytes) receives libcurl's detailed error text.
// share: an optional share handle (connections, DNS and TLS sessions).
// https_only_redirects: redirects may only lead to https addresses.
Easy NewGet(const std::string& url, long timeout_ms, char* errbuf, CURLSH* share,
            bool https_only_redirects = false);

// `Get "<url>": <detail>` — the text of a failed request without an answer.
std::string TransportError(const std::string& url, CURLcode rc, const char* errbuf);

}  // namespace panel::game::agent::curlutil

/*
 * Shared libcurl helpers for the game agent's outbound requests. GlobalInit runs libcurl's
 * process-wide set-up once, and every other helper calls it first. SchemeAndHost parses an address
 * with libcurl's URL API. NewGet returns an owning easy handle with the shared GET options.
 * TransportError turns a failed transfer into a Go-style message.
 */
#include "game/agent/curl_util.h"

#include <mutex>
#include <stdexcept>

#include "core/goutil.h"
#include "game/agent/catalogue.h"

namespace panel::game::agent::curlutil {

void GlobalInit() {
  // If curl_global_init fails, the exception leaves call_once with the flag unset, so a later call
  // tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

bool SchemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  GlobalInit();
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* s = nullptr;
  char* h = nullptr;
  // The && chain stops at the first failed step, so s or h may still be null when they are freed
  // below.
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK;
  if (ok) {
    *scheme = go::ToLower(s);
    *host = go::ToLower(h);
  }
  curl_free(s);
  curl_free(h);
  curl_url_cleanup(u);
  return ok;
}

Easy NewGet(const std::string& url, long timeout_ms, char* errbuf, CURLSH* share, bool https_only_redirects) {
  GlobalInit();
  Easy e(curl_easy_init());
  if (!e) throw std::runtime_error("curl_easy_init failed");
  CURL* c = e.get();
  // The buffer is emptied first so that TransportError can tell "libcurl wrote a detail" apart
  // from stale text.
  errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download that started on https never continues in the clear.
  bool https_only = https_only_redirects || go::HasPrefix(go::ToLower(url), "https://");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An empty string asks libcurl to offer every content encoding it supports.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // The whole-transfer limit also bounds the connect phase.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Without signals, libcurl's timeouts can be used from threads other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(c, CURLOPT_SHARE, share);
  return e;
}

std::string TransportError(const std::string& url, CURLcode rc, const char* errbuf) {
  // libcurl's own errbuf text is preferred because it is more specific. The generic strerror text
  // for rc is used only when errbuf is null or empty.
  std::string detail = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  return "Get " + go::Quote(url) + ": " + detail;
}

}  // namespace panel::game::agent::curlutil

/*
 * Runs one GET through libcurl and streams a 200 answer's body into the caller's sink. onData
 * receives a Sink that holds the sink, the byte limit and the count so far. It drops the bodies of
 * other answers and any bytes past the limit, and it records the sink's first error, which HttpGet
 * returns ahead of libcurl's own.
 */
#include "update/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace panel::update {

namespace {

struct Sink {
  const std::function<Status(std::string_view)>* sink;
  size_t limit, got = 0;
  long status = 0;
  CURL* c;
  Error err;
  bool failed = false;
};

size_t onData(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  size_t len = size * n;
  if (s->status == 0) curl_easy_getinfo(s->c, CURLINFO_RESPONSE_CODE, &s->status);
  if (s->status != 200) return len;  // only a 200 body is wanted
  // got never exceeds limit. Past the limit take is 0 and the chunk is still acknowledged, so the
  // transfer ends normally.
  size_t take = std::min(len, s->limit - s->got);
  if (take > 0) {
    if (auto st = (*s->sink)(std::string_view(p, take)); !st) {
      s->err = st.error();
      s->failed = true;
      // Returning less than len makes libcurl abort the transfer.
      return 0;
    }
    s->got += take;
  }
  return len;
}

}  // namespace

Result<long> HttpGet(const std::string& url, std::chrono::seconds timeout, size_t limit,
                     const std::function<Status(std::string_view)>& sink) {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Fail("curl_easy_init fehlgeschlagen");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink s{&sink, limit};
  s.c = c.get();
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  // Lets timeouts work in any thread without signals.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
  CURLcode rc = curl_easy_perform(c.get());
  if (s.failed) return std::unexpected(s.err);
  if (rc != CURLE_OK)
    return Failf("Get \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // Any status is returned, not only 200, and the caller decides what it means.
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace panel::update

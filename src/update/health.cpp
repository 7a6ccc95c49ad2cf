#include <curl/curl.h>

#include "core/goutil.h"
#include "core/identity.h"
#include "core/paths.h"
#include "update/install.h"

namespace panel::update {

namespace {
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

bool HealthOnce(std::chrono::milliseconds timeout) {
  std::string addr = paths::Listen();
  if (addr.starts_with(":")) addr = "127.0.0.1" + addr;
  std::string url = "https://" + addr + "/api/health";
  CURL* c = curl_easy_init();
  if (!c) return false;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The panel's certificate is its own, self-signed one.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  bool ok = curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
            status == 200;
  curl_easy_cleanup(c);
  return ok;
}

}  // namespace panel::update

#pragma once
// libcurl's handles for net's two senders (HTTP in http.cpp, SMTP in
// mail.cpp); inside net only, not part of its interface.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace panel::net::detail {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// libcurl's process-wide set-up; safe to call from any thread, any number of
// times, and needed before the first share or easy handle is made.
void GlobalInit();
// A new handle after that set-up; throws when libcurl cannot make one.
Easy NewEasy();

// Why a transfer failed, as a German sentence for the failures a user meets
// (name not found, refused, timed out, TLS, cut off); libcurl's own text for
// the rare rest.
std::string TransferText(CURLcode rc, const char* errbuf);

}  // namespace panel::net::detail

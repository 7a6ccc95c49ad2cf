#pragma once
// The HTTPS transport of the web panel. This header stays free of Boost.Beast
// and Asio; https.cpp is the only translation unit that includes them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/error.h"
#include "web/http.h"

namespace panel::web {

// The five headers every response carries, errors and files included.
void SetSecurityHeaders(Response& res);

struct HttpsOptions {
  std::string listen;  // "host:port" or ":port"
  // A listening TCP socket handed over by the service manager; when set it
  // is served instead of binding listen, and it is never closed while the
  // panel restarts, so the port is never free.
  int inherited_fd = -1;
  std::string cert_file, key_file;
  std::size_t pool_threads = 4;  // worker pool for Exec::Pool handlers
  std::chrono::seconds header_timeout{10}, idle_timeout{120};
  // Open connections in total and per client (an IPv6 client by its /64, all
  // of loopback as one). A client past its cap gets a 503 after the
  // handshake; a connection past the total is closed at once.
  // Browsers open up to six connections per site, and a panel has a handful
  // of users, who may share an address; an idle kept-alive TLS connection costs
  // about 75 KiB (measured), so the total bounds idle memory near 300 MB.
  std::size_t max_connections = 4096;
  std::size_t max_client_connections = 32;
  // Called once the listener is bound, with the actual port (useful with
  // port 0 in tests). May be empty.
  std::function<void(std::uint16_t port)> on_listen;
};

// Serves until the listener fails; returns that error. Logs server errors as
// "http: …" on standard error. Applies the security headers to every response
// (set before the handler runs). Answers 405 with Allow for a path that
// matches only other methods; GET routes answer HEAD.
Status ListenAndServe(const HttpsOptions& opt, const Router& router);

}  // namespace panel::web

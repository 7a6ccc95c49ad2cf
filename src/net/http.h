#pragma once
// Outbound HTTP(S) of the whole system (server software catalogues, vendor
// server, news, online updates, downloads): one set of options for every
// request, one shared cache of name lookups and TLS sessions, Go-style
// transport error texts. The library underneath stays inside http.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace panel::net {

// "redazedivu/0.10.2 (<contact>)", sent with every outbound request.
std::string UserAgent();

// The scheme ("http", "https", …) and host of url, lower case; false when
// url cannot be parsed.
bool SchemeAndHost(const std::string& url, std::string* scheme, std::string* host);

// An address literal of this machine (127.0.0.0/8, ::1, bracketed or not) or
// "localhost".
bool LoopbackHost(std::string host);

// Which redirects a request follows (at most 10, to http and https
// addresses only).
enum class Redirects {
  kNone,       // a redirect answer is the reply itself
  kAny,        // to http and https addresses
  kKeepHttps,  // as kAny, but a request that started on https stays on https
  kHttpsOnly,  // to https addresses only
};

// True for LoopbackHost and for an address literal of one of this machine's
// network interfaces.
bool ThisMachine(const std::string& host);

// One request. Everything not named here is common to all requests:
// http/https only, at most 10 redirects, compressed answers accepted, the
// shared cache of name lookups and TLS sessions.
struct Request {
  std::string url;
  std::string method = "GET";
  std::vector<std::string> headers;  // extra "Name: value" lines
  // Sent as the request body (a POST unless method names another verb),
  // never with "Expect: 100-continue": one request, one answer.
  std::optional<std::string> body;
  long timeout_ms = 60'000;     // request and answer together
  size_t max_bytes = 8u << 20;  // body bytes kept; the transfer ends there
  Redirects redirects = Redirects::kKeepHttps;
  bool user_agent = true;  // sends UserAgent()
  // For the panel's own self-signed certificate: the server's certificate is
  // not checked. Only for https to this machine (an address that is not
  // ThisMachine is refused before anything is sent, and a name must lead to
  // such an address), never redirected, and never on the shared cache.
  bool own_certificate = false;
  // With own_certificate: the public key the server's certificate must carry,
  // as "sha256//<base64 of the SHA-256 of its DER SubjectPublicKeyInfo>"
  // (the form libcurl takes); any other key ends the connection before a
  // byte is sent.
  std::string pinned_key;
  // When set, the body of a 200 answer goes here piece by piece as it
  // arrives (at most max_bytes) instead of into Reply::body, so a large
  // answer is never held in memory; an error ends the transfer and is
  // returned as it is. The body of any other answer is not read.
  std::function<Status(std::string_view piece)> sink;
  // With sink: called once before the first piece with the body length the
  // server announced (0 when it announced none).
  std::function<void(uint64_t announced)> on_length;
};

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

// Sends r. Any answer (every status) is a Reply; a request that got no
// answer is an error, kind Unavailable, worded `Get "<url>": <detail>` with
// the method as Go writes it ("Get", "Post", "Delete"). A body over
// the cap is cut there, not failed (Reply::truncated).
Result<Reply> Fetch(const Request& r);

// One GET on the shared cache (Fetch with these options).
Result<Reply> Get(const std::string& url, const GetOptions& opt = {});

}  // namespace panel::net

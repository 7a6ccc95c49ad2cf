#pragma once
// The panel as a client of the vendor server: images, news, login
// backgrounds, support tickets and online updates all go through here. No
// request is retried on the spot; an unreachable vendor server never stops
// the panel's own functions.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace panel::web {

// Limits of the common reader: whole request 30 s, JSON answers 4 MiB.
inline constexpr long kVendorTimeoutMs = 30'000;
inline constexpr size_t kVendorMaxBytes = 4u << 20;

// The vendor server's base URL: PANEL_VENDOR_URL without trailing "/", else
// the build's default.
std::string VendorURL();

// False for an empty base URL or one in the documentation domain
// (example.com): such a panel sends nothing where a Part says so.
bool VendorConfigured();

// The error of an answer with a status other than 200: "HTTP " and the
// status's standard reason phrase ("HTTP Not Found").
Error errStatus(long status);

// One request to the vendor server.
struct VendorRequest {
  std::string method = "GET";
  std::string path;                  // appended to VendorURL()
  std::optional<std::string> body;   // sent with Content-Type application/json
  long timeout_ms = kVendorTimeoutMs;
  size_t max_bytes = kVendorMaxBytes;  // body bytes kept; the rest is dropped
  // Whether a redirect is followed (http and https only, at most 10). A
  // request that carries this installation's data turns it off, so nothing
  // it sends reaches another address than the one named.
  bool follow_redirects = true;
  // When set, the body of a 200 answer goes here piece by piece as it
  // arrives instead of into the reply (still at most max_bytes), so a large
  // answer is never held in memory; an error ends the transfer and is
  // returned as it is. The body of any other answer is not read.
  std::function<Status(std::string_view piece)> sink;
};
struct VendorReply {
  long status = 0;
  std::string body;  // at most max_bytes; empty with a sink
  bool cut = false;  // the answer was longer than max_bytes
};
// Sends r through net::Fetch, without a User-Agent; an error only when no
// answer arrived (the client's text, for example `Get "<url>": Couldn't
// connect to server`, kind Unavailable) or the sink's error.
Result<VendorReply> VendorFetch(const VendorRequest& r);

// The body of GET path (30 s) when the status is 200, else errStatus. A body
// longer than 4 MiB is an error ("Antwort größer als 4 MiB").
Result<std::string> VendorGetBody(std::string_view path, long timeout_ms = kVendorTimeoutMs);

// The common reader: GET path, and a body of at most 4 MiB decoded as JSON
// into the record (a decoding error is returned as it is). timeout_ms is the
// common 30 s everywhere but in tests.
template <class T>
Status VendorGet(std::string_view path, T& record, long timeout_ms = kVendorTimeoutMs) {
  auto body = VendorGetBody(path, timeout_ms);
  if (!body) return std::unexpected(body.error());
  return json::Unmarshal(*body, record);
}

// The type of a picture from the vendor, recognised by its leading bytes as
// the MIME Sniffing standard does it: "image/png", "image/jpeg" or
// "image/webp"; "" for anything else (the only types the panel accepts).
std::string PictureType(std::string_view bytes);

}  // namespace panel::web

#pragma once
// The panel as a client of the vendor server: images, news, login
// backgrounds, support tickets and online updates all go through here. No
// request is retried on the spot; an unreachable vendor server never stops
// the panel's own functions.
#include <cstddef>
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
};
struct VendorReply {
  long status = 0;
  std::string body;  // at most max_bytes
  bool cut = false;  // the answer was longer than max_bytes
};
// Sends r; an error only when no answer arrived (the client's text, for
// example `Get "<url>": Couldn't connect to server`).
Result<VendorReply> VendorFetch(const VendorRequest& r);

// The body of GET path (30 s) when the status is 200, else errStatus.
Result<std::string> VendorGetBody(std::string_view path);

// The common reader: GET path, and a body of at most 4 MiB decoded as JSON
// into the record (a decoding error is returned as it is).
template <class T>
Status VendorGet(std::string_view path, T& record) {
  auto body = VendorGetBody(path);
  if (!body) return std::unexpected(body.error());
  return json::Unmarshal(*body, record);
}

}  // namespace panel::web

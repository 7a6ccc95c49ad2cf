#pragma once
// Support tickets: the tickets live on the vendor server; the panel is a thin
// relay for logged-in users. Each route forwards a few named fields plus this
// installation's identity and hands the vendor's JSON reply on unchanged.
// Nothing else about the installation or the user leaves the panel, and no
// request follows a redirect, so what is sent reaches only the address named.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "store/store.h"
#include "web/http.h"

namespace panel::web {

class Server;

inline constexpr long kSupportTimeoutMs = 20'000;    // one call, answer included
inline constexpr size_t kSupportMaxReply = 4u << 20;  // bytes of the vendor's answer
inline constexpr size_t kSupportSecretBytes = 24;     // 48 hexadecimal digits
// Calls to the vendor at once. A slow vendor thus holds at most this many of
// the panel's workers; one more call is refused at once instead of queueing.
inline constexpr int kSupportParallel = 2;

// The keys a route may forward; every other key of a body is dropped.
inline constexpr const char* kSupportFields[] = {"id", "on", "text", "subject", "category"};

struct SupportLimits {
  long timeout_ms = kSupportTimeoutMs;
  size_t max_reply = kSupportMaxReply;
  int parallel = kSupportParallel;
};

// The answer for the browser: status 200 with the vendor's bytes, or an
// error status with its message.
struct SupportAnswer {
  int status = 200;
  std::string body;
  std::string error;
};

// This installation's support key from the settings ("support_secret");
// created (24 random bytes as lower-case hex) in one store update when
// absent, so concurrent first calls end with one stored key.
Result<std::string> supportSecret(store::Store& st);

// Sends one ticket action with the route's parameters (already filtered)
// and turns the outcome into the browser's answer.
SupportAnswer supportCall(Server& s, std::string_view action, const boost::json::object& params,
                          const SupportLimits& lim = {});

// GET /api/support, GET /api/support/{id}, POST /api/support,
// POST /api/support/{id}/reply, …/affected, …/close.
void AddSupportRoutes(Server& s, Router& r, const SupportLimits& lim = {});

}  // namespace panel::web

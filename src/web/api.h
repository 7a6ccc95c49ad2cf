#pragma once
// Conventions every JSON route of the panel follows: replies are JSON that is
// never cached, errors are {"error": text}, request bodies are read up to
// 1 MiB and anything unreadable is "ungültige Anfrage".
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "web/http.h"

namespace panel::web {

inline constexpr size_t kMaxBody = kDefaultBodyLimit;  // request bodies, 1 MiB
inline constexpr const char* kBadRequest = "ungültige Anfrage";

// Writes text (already JSON-encoded) as a reply: "application/json;
// charset=utf-8", "no-store", status, text and a newline.
void WriteJSONText(Response& w, int status, std::string text);

// Encodes value with the project's codec (HTML-special characters escaped)
// and writes it followed by a newline.
template <class T>
void WriteJSON(Response& w, int status, const T& value) {
  WriteJSONText(w, status, json::Marshal(value));
}

// WriteJSON with {"error": message}.
void WriteError(Response& w, int status, std::string_view message);

// What a route was doing when the error came: Any for an error of the route
// itself; Read or Change for the error of an agent call that reads data or
// makes a change.
enum class Op { Any, Read, Change };

// The HTTP status of an error; the one place a route's error becomes a
// status, so no route tells errors apart by their text. NotFound is 404 and
// Denied 403 always. Otherwise, for Any: Invalid 400, Unavailable 502 (the
// agent or an outside server did not answer usably), Internal 500; every
// other agent error is 502 on a reading route (the agent could not give the
// data) and 400 on a changing one (the change was refused or failed),
// an unreachable agent included.
int ErrorStatus(const Error& e, Op op = Op::Any);

// WriteError with ErrorStatus(e, op) and e's text.
void WriteError(Response& w, const Error& e, Op op = Op::Any);

// Relays an agent action's data unchanged: "application/json", "no-store", no
// newline added. Empty data is sent as null.
void WriteRaw(Response& w, int status, std::string data);

// Decodes the first JSON value of the body (at most kMaxBody bytes) into
// target; unknown keys are ignored. Any failure is "ungültige Anfrage".
Status ReadJSONValue(const Request& r, json::Value& out);

template <class T>
Status ReadJSON(const Request& r, T& target) {
  json::Value v;
  if (auto st = ReadJSONValue(r, v); !st) return st;
  if (!json::Decode(v, target)) return Fail(kBadRequest);
  return {};
}

// The small records many routes send or answer are the agent's
// (agent/records.h): a job, {"job":"…"}, {"ok":true} and {"id":"…"}.
using agent::IDParams;
using agent::Job;
using agent::JobStarted;
using agent::OkReply;

}  // namespace panel::web

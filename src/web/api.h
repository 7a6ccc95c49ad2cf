#pragma once
// Conventions every JSON route of the panel follows: replies are JSON that is
// never cached, errors are {"error": text}, request bodies are read up to
// 1 MiB and anything unreadable is "ungültige Anfrage".
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/jobs.h"
#include "core/error.h"
#include "core/json.h"
#include "core/timeutil.h"
#include "web/http.h"

namespace panel::web {

inline constexpr size_t kMaxBody = 1 << 20;  // request bodies, 1 MiB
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
void Fail(Response& w, int status, std::string_view message);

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
  if (!json::Decode(v, target)) return panel::Fail(kBadRequest);
  return {};
}

// An agent job as job.get and job.list report it.
using Job = agent::Job;

}  // namespace panel::web

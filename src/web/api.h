#pragma once
// Conventions every JSON route of the panel follows: replies are JSON that is
// never cached, errors are {"error": text}, request bodies are read up to
// 1 MiB and anything unreadable is "ungültige Anfrage".
#include <cstddef>
#include <string>
#include <string_view>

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
struct Job {
  std::string ID, Type, Title, Status;
  Time Started, Ended;
  std::string Error;
  json::Raw Result;
  std::string Log;
  int64_t Progress = 0;
  std::string Detail;
  bool Cancel = false;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("type", Type);
    v("title", Title);
    v("status", Status);
    v("started", Started);
    v("ended", Ended);
    v("error", Error, json::kOmitEmpty);
    v("result", Result, json::kOmitEmpty);
    v("log", Log, json::kOmitEmpty);
    v("progress", Progress);
    v("detail", Detail, json::kOmitEmpty);
    v("cancelable", Cancel, json::kOmitEmpty);
  }
};

}  // namespace panel::web

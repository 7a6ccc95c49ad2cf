#pragma once
// Wire records of the agent socket: one JSON line each way per connection.
#include <string>

#include "core/json.h"

namespace panel::agent {

struct Request {
  std::string Action;
  json::Raw Params;  // left out when there are none
  template <class V>
  void json(V& v) {
    v("action", Action);
    v("params", Params, json::kOmitEmpty);
  }
};

struct Response {
  bool OK = false;
  json::Raw Data;     // "null" for a successful action without a value
  std::string Error;
  std::string Kind;   // KindName of the error; left out for ErrorKind::Invalid
  template <class V>
  void json(V& v) {
    v("ok", OK);
    v("data", Data, json::kOmitEmpty);
    v("error", Error, json::kOmitEmpty);
    v("kind", Kind, json::kOmitEmpty);
  }
};

// Limits of one connection.
inline constexpr auto kConnDeadline = std::chrono::minutes(10);
inline constexpr size_t kServerReadBuf = 1 << 20;   // request line buffer
inline constexpr size_t kClientReadBuf = 4 << 20;   // reply line buffer

}  // namespace panel::agent

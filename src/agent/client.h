#pragma once
// Client side of the agent protocol, used by the web panel for every
// privileged operation. One connection per call; safe from many tasks at once.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace panel::agent {

// Sends one request. params: JSON text of the parameters, or nullopt for
// none. On success *data receives the reply's raw "data" text (may be empty).
Status CallRaw(std::string_view action, const std::optional<std::string>& params, std::string* data);

struct NoParams {};

// Call(action, params, target): params are encoded as JSON (NoParams sends
// none); when the reply carries data it is read into target, otherwise target
// stays unchanged. The agent's error texts come back unchanged.
template <class P, class T>
Status Call(std::string_view action, const P& params, T& target) {
  std::optional<std::string> p;
  if constexpr (!std::is_same_v<P, NoParams>) p = json::Marshal(params);
  std::string data;
  if (auto st = CallRaw(action, p, &data); !st) return st;
  if (data.empty()) return {};
  if constexpr (std::is_same_v<T, json::Raw>) {
    target.text = data;
    return {};
  } else {
    return json::Unmarshal(data, target);
  }
}

template <class P = NoParams>
Status Call(std::string_view action, const P& params = NoParams{}) {
  std::optional<std::string> p;
  if constexpr (!std::is_same_v<P, NoParams>) p = json::Marshal(params);
  return CallRaw(action, p, nullptr);
}

}  // namespace panel::agent

#pragma once
// The agent's action registry and the parameter decoder every handler uses.
// The registry is filled once while the program starts (each subsystem adds
// its own actions) and only read afterwards, so lookups need no lock.
#include <functional>
#include <string>
#include <string_view>

#include "agent/machine.h"
#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"

namespace panel::agent {

// A handler receives the raw JSON parameters (possibly empty) and returns the
// JSON encoding of its result ("null" for a handler that returns nothing) or
// an error whose text goes back to the caller unchanged.
using Handler = std::function<Result<std::string>(std::string_view params)>;

// Adds an action. Registering the same name twice replaces the handler.
void Register(std::string name, Handler h);

// Registers a typed handler: f(params) returns Result<T> (T is encoded as
// JSON) or Status (encoded as null).
template <class F>
void Handle(std::string name, F f) {
  Register(std::move(name), [f = std::move(f)](std::string_view params) -> Result<std::string> {
    auto r = f(params);
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename decltype(r)::value_type>) {
      return std::string("null");
    } else {
      return json::Marshal(*r);
    }
  });
}

// An action that reaches the machine: f(machine, test, params). Test mode is
// decided here, once per call where the action is registered, and handed
// down; the action and its helpers never read it from the environment, so
// its unit tests choose it by argument. The machine is Host().
template <class F>
auto OnHost(F f) {
  return [f = std::move(f)](std::string_view params) { return f(Host(), paths::DryRun(), params); };
}

// nullptr when no such action.
const Handler* Lookup(std::string_view name);

// An action that answers with a stream: the handler checks the parameters
// and returns the error or the body of the stream. The agent then sends the
// usual first reply line ({"ok":true}) and runs the body on the connection's
// socket, which writes one JSON line per event until the peer closes or the
// body ends. Streams have a cap of their own (kMaxStreams in server.cpp) and
// do not count against the connections that single calls use, so open
// streams never keep the panel's calls out.
using StreamBody = std::function<void(int fd)>;
using StreamHandler = std::function<Result<StreamBody>(std::string_view params)>;
void RegisterStream(std::string name, StreamHandler h);
const StreamHandler* LookupStream(std::string_view name);

// Reads params into out. Empty params leave out at its zero values; anything
// that does not parse or fit gives "ungültige Parameter".
template <class T>
Status Decode(std::string_view params, T& out) {
  if (params.empty()) return {};
  if (!json::Unmarshal(params, out)) return Fail("ungültige Parameter");
  return {};
}

}  // namespace panel::agent

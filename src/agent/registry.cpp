#include "agent/registry.h"

#include <map>

namespace panel::agent {

namespace {
// Written only while the program starts, before the agent accepts
// connections; read concurrently afterwards without a lock.
std::map<std::string, Handler, std::less<>>& table() {
  static std::map<std::string, Handler, std::less<>> t;
  return t;
}
std::map<std::string, StreamHandler, std::less<>>& streams() {
  static std::map<std::string, StreamHandler, std::less<>> t;
  return t;
}
}  // namespace

void RegisterStream(std::string name, StreamHandler h) { streams()[std::move(name)] = std::move(h); }

const StreamHandler* LookupStream(std::string_view name) {
  auto& t = streams();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

void Register(std::string name, Handler h) { table()[std::move(name)] = std::move(h); }

const Handler* Lookup(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace panel::agent

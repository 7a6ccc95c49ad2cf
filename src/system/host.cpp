/*
 * Helpers that read the machine through its seam for the system actions. globFiles expands
 * wildcards in the last path part by listing the directory and filtering with fnmatch. fileExists
 * follows links by hand, so globFiles returns only entries that lead somewhere.
 */
#include "system/host.h"

#include <fnmatch.h>

#include "core/goutil.h"

namespace panel::system {

std::optional<std::string> readText(agent::Machine& m, const std::string& path, size_t limit) {
  auto r = m.ReadHead(path, limit);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<std::string> globFiles(agent::Machine& m, const std::string& pattern) {
  std::string dir = go::Dir(pattern), base = go::Base(pattern);
  if (base.find_first_of("*?[") == std::string::npos) {
    if (fileExists(m, pattern)) return {pattern};
    return {};
  }
  std::vector<std::string> out;
  auto names = m.ListDir(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    // With FNM_PERIOD, a wildcard never matches a leading dot, so hidden names need a pattern that
    // starts with a dot.
    if (::fnmatch(base.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    if (fileExists(m, path)) out.push_back(std::move(path));
  }
  return out;
}

std::optional<std::string> readLink(agent::Machine& m, const std::string& path) {
  auto r = m.ReadLink(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool fileExists(agent::Machine& m, const std::string& path) {
  std::string p = path;
  // After 40 hops the walk gives up and reports nothing there, which ends a loop of links. A
  // relative target is resolved against the link's own directory.
  for (int hops = 0; hops < 40; ++hops) {
    auto fi = m.Stat(p);
    if (!fi) return false;
    if (!fi->link) return true;
    auto target = m.ReadLink(p);
    if (!target) return false;
    p = target->starts_with("/") ? *target : go::Dir(p) + "/" + *target;
  }
  return false;  // a loop of links, as stat reports it
}

}  // namespace panel::system

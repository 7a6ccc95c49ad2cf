// Run state of game servers as systemd reports it.
#include <charconv>
#include <chrono>

#include "agent/registry.h"
#include "agent/runner.h"
#include "core/goutil.h"
#include "core/paths.h"
#include "core/timeutil.h"
#include "game/agent/running.h"
#include "game/agent/spec.h"

namespace panel::game::agent {
namespace {

// systemctl show answers from systemd's memory; anything slower means a
// stuck manager, and a status list must not hang the panel's pages.
constexpr std::chrono::milliseconds kShowTimeout{15000};

const std::vector<std::string> kShowProps = {"-p", "ActiveState", "-p", "MemoryCurrent", "-p",
                                             "ActiveEnterTimestamp", "--timestamp=unix"};

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Applies one "Key=value" line to st; returns the key.
std::string_view applyLine(std::string_view line, ServerStatus& st) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
  if (key == "ActiveState") {
    st.Active = std::string(val);
  } else if (key == "MemoryCurrent") {
    uint64_t m = 0;
    st.Memory = parseDecimal(val, m) ? m : 0;
  } else if (key == "ActiveEnterTimestamp") {
    if (!val.empty() && val.front() == '@') val.remove_prefix(1);
    int64_t sec = 0;
    if (parseDecimal(val, sec) && sec > 0) st.Since = Time::Unix(sec).Format();
  }
  return key;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

ServerStatus testStatus() {
  ServerStatus st;
  st.Active = "active";
  st.Memory = 1250000000;
  st.Since = Time::Unix(Time::Now().UnixSec() - 90 * 60).Format();
  return st;
}

struct StatusParams {
  std::vector<std::string> IDs;
  template <class V>
  void json(V& v) {
    v("ids", IDs);
  }
};

struct ActionParams {
  std::string ID;
  std::string Op;
  template <class V>
  void json(V& v) {
    v("id", ID);
    v("op", Op);
  }
};

}  // namespace

ServerStatus parseStatus(std::string_view text) {
  ServerStatus st;
  for (auto l : lines(text)) applyLine(l, st);
  return st;
}

std::map<std::string, ServerStatus> parseStatusBlocks(std::string_view text) {
  std::map<std::string, ServerStatus> out;
  ServerStatus cur;
  std::string id;
  auto flush = [&] {
    if (!id.empty()) out[id] = cur;
    cur = {};
    id.clear();
  };
  for (auto l : lines(text)) {
    if (l.empty()) {
      flush();
      continue;
    }
    if (applyLine(l, cur) == "Id") id = std::string(l.substr(3));
  }
  flush();
  return out;
}

ServerStatus status(const std::string& id) {
  if (paths::DryRun()) return testStatus();
  std::vector<std::string> args = {"show", unitName(id) + ".service"};
  args.insert(args.end(), kShowProps.begin(), kShowProps.end());
  std::string out;
  (void)panel::agent::Query(kShowTimeout, "systemctl", args, &out);  // a failure still leaves its output
  return parseStatus(out);
}

std::map<std::string, ServerStatus> statusEach(const std::vector<std::string>& ids) {
  std::map<std::string, ServerStatus> out;
  for (const auto& id : ids) {
    if (ValidID(id)) out[id] = status(id);
  }
  return out;
}

std::map<std::string, ServerStatus> statusBatch(const std::vector<std::string>& ids) {
  std::map<std::string, ServerStatus> out;
  std::vector<std::string> valid;
  for (const auto& id : ids) {
    if (ValidID(id) && !out.contains(id)) {
      out[id] = {};
      valid.push_back(id);
    }
  }
  if (valid.empty()) return out;
  if (paths::DryRun()) {
    for (auto& [id, st] : out) st = testStatus();
    return out;
  }
  std::vector<std::string> args = {"show"};
  for (const auto& id : valid) args.push_back(unitName(id) + ".service");
  args.insert(args.end(), kShowProps.begin(), kShowProps.end());
  args.insert(args.end(), {"-p", "Id"});
  std::string text;
  (void)panel::agent::Query(kShowTimeout, "systemctl", args, &text);
  auto blocks = parseStatusBlocks(text);
  for (const auto& id : valid) {
    auto it = blocks.find(unitName(id) + ".service");
    if (it != blocks.end()) {
      out[id] = it->second;
    } else if (!blocks.empty()) {
      out[id] = status(id);  // a block systemd left out: ask for that unit alone
    }
  }
  return out;
}

Result<std::map<std::string, ServerStatus>> statusAction(std::string_view params) {
  StatusParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return std::unexpected(st.error());
  return statusBatch(p.IDs);
}

Status actionAction(std::string_view params) {
  ActionParams p;
  if (auto st = panel::agent::Decode(params, p); !st) return st;
  if (!ValidID(p.ID)) return Fail("ungültige Server-ID");
  if (p.Op != "start" && p.Op != "stop" && p.Op != "restart") return Fail("unbekannte Aktion");
  auto r = panel::agent::Run(nullptr, {}, "systemctl", {p.Op, unitName(p.ID) + ".service"});
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace panel::game::agent

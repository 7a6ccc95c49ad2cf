// Unit properties of many game servers over systemd's bus: one connection,
// every property request sent at once and the answers collected as they
// come, so the cost is one round of messages instead of one systemctl process
// per server. Only the properties a status needs are asked for.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "game/agent/bus.h"
#include "game/agent/running.h"

namespace panel::game::agent {
namespace {

// The whole batch; systemd answers from memory, anything slower is a stuck
// manager and the caller falls back to systemctl.
constexpr std::chrono::milliseconds kBusTimeout{5000};

constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";

struct prop {
  const char* iface;
  const char* name;
  char type;  // 's', 'i', 'u' or 't'
};
constexpr prop kProps[] = {
    {kUnitIface, "ActiveState", 's'},        {kUnitIface, "SubState", 's'},
    {kUnitIface, "ActiveEnterTimestamp", 't'}, {kServiceIface, "Result", 's'},
    {kServiceIface, "ExecMainCode", 'i'},      {kServiceIface, "ExecMainStatus", 'i'},
    {kServiceIface, "MemoryCurrent", 't'},     {kServiceIface, "ExecMainExitTimestamp", 't'},
    {kServiceIface, "NRestarts", 'u'},
};
constexpr size_t kNumProps = sizeof kProps / sizeof kProps[0];

struct unitReply {
  UnitProps props;
  size_t answered = 0;
  bool failed = false;
};

struct pending {
  unitReply* unit;
  const prop* p;
  size_t* open;
};

int onReply(sd_bus_message* m, void* ud, sd_bus_error*) {
  auto* q = static_cast<pending*>(ud);
  --*q->open;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    q->unit->failed = true;
    return 0;
  }
  UnitProps& u = q->unit->props;
  char sig[2] = {q->p->type, 0};
  int r = 0;
  switch (q->p->type) {
    case 's': {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", sig, &s);
      if (r >= 0 && s) {
        if (!std::strcmp(q->p->name, "ActiveState")) u.ActiveState = s;
        else if (!std::strcmp(q->p->name, "SubState")) u.SubState = s;
        else u.Result = s;
      }
      break;
    }
    case 'i': {
      int32_t v = 0;
      r = sd_bus_message_read(m, "v", sig, &v);
      if (r >= 0) (!std::strcmp(q->p->name, "ExecMainCode") ? u.ExecMainCode : u.ExecMainStatus) = v;
      break;
    }
    case 'u': {
      uint32_t v = 0;
      r = sd_bus_message_read(m, "v", sig, &v);
      if (r >= 0) u.NRestarts = v;
      break;
    }
    default: {
      uint64_t v = 0;
      r = sd_bus_message_read(m, "v", sig, &v);
      if (r < 0) break;
      if (!std::strcmp(q->p->name, "MemoryCurrent")) {
        u.MemoryCurrent = v == UINT64_MAX ? 0 : v;  // "not set"
      } else if (!std::strcmp(q->p->name, "ExecMainExitTimestamp")) {
        u.ExecMainExitSec = static_cast<int64_t>(v / 1000000);
      } else {
        u.ActiveEnterSec = static_cast<int64_t>(v / 1000000);
      }
    }
  }
  if (r < 0) q->unit->failed = true;
  else ++q->unit->answered;
  return 0;
}

}  // namespace

busConn connectSystemd() {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return nullptr;
  if (sd_bus_set_address(b, "unix:path=/run/systemd/private") >= 0 && sd_bus_start(b) >= 0) return busConn(b);
  sd_bus_unref(b);
  return nullptr;
}

std::optional<std::map<std::string, UnitProps>> busUnitProps(const std::vector<std::string>& units) {
  busConn bus = connectSystemd();
  if (!bus) return std::nullopt;
  std::vector<unitReply> replies(units.size());
  std::vector<pending> calls(units.size() * kNumProps);
  std::vector<sd_bus_slot*> slots;
  slots.reserve(calls.size());
  size_t open = 0;
  bool sent = true;
  for (size_t i = 0; i < units.size() && sent; ++i) {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", units[i].c_str(), &path) < 0) {
      sent = false;
      break;
    }
    for (size_t k = 0; k < kNumProps; ++k) {
      pending& q = calls[i * kNumProps + k];
      q = {&replies[i], &kProps[k], &open};
      sd_bus_slot* slot = nullptr;
      int r = sd_bus_call_method_async(bus.get(), &slot, "org.freedesktop.systemd1", path,
                                       "org.freedesktop.DBus.Properties", "Get", onReply, &q, "ss", kProps[k].iface,
                                       kProps[k].name);
      if (r < 0) {
        sent = false;
        break;
      }
      slots.push_back(slot);
      ++open;
    }
    free(path);
  }
  auto deadline = std::chrono::steady_clock::now() + kBusTimeout;
  while (sent && open > 0) {
    int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || sd_bus_wait(bus.get(), static_cast<uint64_t>(left.count())) < 0) break;
  }
  for (auto* s : slots) sd_bus_slot_unref(s);  // unanswered calls are dropped with their slots
  if (!sent || open > 0) return std::nullopt;
  std::map<std::string, UnitProps> out;
  for (size_t i = 0; i < units.size(); ++i) {
    // a unit with a refused or unreadable property is left out; the caller
    // asks systemctl for it alone
    if (!replies[i].failed && replies[i].answered == kNumProps) out[units[i]] = replies[i].props;
  }
  return out;
}

}  // namespace panel::game::agent

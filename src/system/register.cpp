#include "system/register.h"

#include "agent/machine.h"
#include "agent/registry.h"
#include "system/apt.h"
#include "system/firewall.h"
#include "system/firewall_internal.h"
#include "system/net.h"
#include "system/services.h"
#include "system/sysinfo.h"

namespace panel::system {

// The one table of the machine's actions. Each runs on Host(); test mode is
// read once per call (agent::OnHost) and handed down.
void Register() {
  using agent::Handle;
  using agent::Machine;
  using agent::OnHost;
  using P = std::string_view;

  // Firewall: in test mode the simulation stands in for ufw.
  Handle("fw.status", OnHost(statusAction));
  Handle("fw.enable", OnHost(enableAction));
  Handle("fw.add", OnHost([](Machine& m, bool test, P p) { return test ? simAddRule(p) : addRule(m, p); }));
  Handle("fw.delete", OnHost([](Machine& m, bool test, P p) { return test ? simDeleteRule(p) : deleteRule(m, p); }));

  // Network addresses.
  Handle("net.list", OnHost([](Machine& m, bool test, P) { return netList(m, test); }));
  Handle("net.extra", OnHost(netExtra));

  // Services.
  Handle("services.list", OnHost([](Machine& m, bool test, P) { return listServices(m, test); }));
  Handle("service.action", OnHost(serviceAction));
  Handle("service.detail", OnHost(serviceDetail));

  // System information and settings.
  Handle("system.info", OnHost([](Machine& m, bool, P) { return systemInfo(m); }));
  Handle("system.components", OnHost([](Machine& m, bool test, P) { return components(m, test); }));
  Handle("system.time", OnHost(setTime));
  Handle("system.timezones", OnHost([](Machine& m, bool, P) { return timezones(m); }));
  Handle("system.dns", OnHost(setDNS));
  Handle("system.power", OnHost(setPower));
  Handle("task.kill", OnHost(killTask));

  // Package updates.
  Handle("apt.check", OnHost([](Machine& m, bool test, P) { return aptAction(m, test, false); }));
  Handle("apt.upgrade", OnHost([](Machine& m, bool test, P) { return aptAction(m, test, true); }));
}

}  // namespace panel::system

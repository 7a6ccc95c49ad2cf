#include "system/register.h"

#include "system/apt.h"
#include "system/firewall.h"
#include "system/net.h"
#include "system/services.h"
#include "system/sysinfo.h"

namespace panel::system {

void Register() {
  RegisterFirewall();
  RegisterNet();
  RegisterServices();
  RegisterSysInfo();
  RegisterApt();
}

}  // namespace panel::system

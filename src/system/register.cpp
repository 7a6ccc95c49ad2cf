#include "system/register.h"

#include "system/firewall.h"

namespace panel::system {

void Register() { RegisterFirewall(); }

}  // namespace panel::system

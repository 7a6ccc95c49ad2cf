#include "system/allowed_services.h"

namespace panel::system {

std::vector<std::string>& AllowedServices() {
  // The core's default; a product may set its own list.
  static std::vector<std::string> services = {"ssh", "cron", "fail2ban"};
  return services;
}

}  // namespace panel::system

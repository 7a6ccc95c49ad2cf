#include "system/allowed_services.h"

namespace panel::system {

std::vector<std::string>& AllowedServices() {
  static std::vector<std::string> services;
  return services;
}

}  // namespace panel::system

#pragma once
// The services of the machine that the panel lists and may act on. The
// product fills the list once during start-up, before any request is served;
// afterwards it is only read.
#include <string>
#include <vector>

namespace panel::system {

std::vector<std::string>& AllowedServices();

}  // namespace panel::system

#include "game/agent/images.h"

namespace panel::game::agent {

Status installImage(const std::string&, const std::string&, const std::string&, panel::agent::Writer&) {
  return Fail("Server-Images werden noch nicht unterstützt");
}

}  // namespace panel::game::agent

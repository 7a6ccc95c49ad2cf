#include "game/agent/register.h"

namespace panel::game::agent {
void Register() {}
}  // namespace panel::game::agent

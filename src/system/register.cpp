#include "system/register.h"

namespace panel::system {
void Register() {}
}  // namespace panel::system

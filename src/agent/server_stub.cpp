// Placeholder until the agent core lands; replaced by the real implementation.
#include "agent/server.h"

namespace panel::agent {
Status Serve() { return Fail("Agent noch nicht verfügbar"); }
void RegisterCore() {}
}  // namespace panel::agent

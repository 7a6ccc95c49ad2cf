// Placeholder until the web panel lands; replaced by the real implementation.
#include "web/serve.h"

namespace panel::web {
Status Serve(const Product&) { return Fail("Web-Panel noch nicht verfügbar"); }
}  // namespace panel::web

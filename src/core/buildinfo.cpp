// The build's level and update key. Both are weak, so that a test build of the
// executable can link an object of its own with another level and a
// throw-away key; the shipped executable uses these.
#include "core/identity.h"

namespace panel {

__attribute__((weak)) extern const char* const BuildLevel = "17";
__attribute__((weak)) const char* BuildUpdateKey() { return PANEL_BUILD_UPDATE_KEY; }

}  // namespace panel

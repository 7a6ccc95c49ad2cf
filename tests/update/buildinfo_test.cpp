// Level and update key of the test builds of the executable; they take the
// place of the weak definitions in the core.
#include "core/identity.h"
#include "testkey.h"

namespace panel {

extern const char* const BuildLevel = PANEL_TEST_LEVEL;
const char* BuildUpdateKey() { return PANEL_TEST_UPDATE_KEY; }

}  // namespace panel

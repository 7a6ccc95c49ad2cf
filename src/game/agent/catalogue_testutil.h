#pragma once
// The game agent's tests use the shared helpers of tests/support under their
// old names.
#include "support/fake_catalogue.h"
#include "support/testutil.h"

namespace panel::game::agent::testutil {

using panel::testing::FakeCatalogue;
using panel::testing::ScopedEnv;
using panel::testing::TempDir;

}  // namespace panel::game::agent::testutil

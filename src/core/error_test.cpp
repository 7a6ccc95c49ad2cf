#include "core/error.h"

#include <gtest/gtest.h>

namespace panel {
namespace {

// Kinds travel by name over the agent socket; a peer that sends no kind or
// one this build does not know gets the default.
TEST(ErrorKind, WireNamesRoundTrip) {
  for (auto k : {ErrorKind::Invalid, ErrorKind::NotFound, ErrorKind::Unavailable, ErrorKind::Denied,
                 ErrorKind::Internal})
    EXPECT_EQ(KindFromName(KindName(k)), k) << KindName(k);
  EXPECT_EQ(KindName(ErrorKind::NotFound), "not_found");
  EXPECT_EQ(KindFromName(""), ErrorKind::Invalid);
  EXPECT_EQ(KindFromName("NOT_FOUND"), ErrorKind::Invalid);
  auto e = Failf(ErrorKind::Denied, "Zugriff auf {} verweigert", "x").error();
  EXPECT_EQ(e.text, "Zugriff auf x verweigert");
  EXPECT_EQ(e.kind, ErrorKind::Denied);
  EXPECT_EQ(Fail("x").error().kind, ErrorKind::Invalid);
}

}  // namespace
}  // namespace panel

// The process environment's snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

TEST(Environment, SnapshotHoldsEveryVariableWithItsWholeValue) {
  // Only the first "=" separates name from value, so the later ones belong to the value.
  test::ScopedEnv withEquals("QUORVIN_TEST_SNAPSHOT", "a=b=c");
  test::ScopedEnv empty("QUORVIN_TEST_EMPTY", "");
  // A null value leaves the variable unset, which must stay distinct from the empty one above.
  test::ScopedEnv gone("QUORVIN_TEST_GONE", nullptr);
  Environment env = environmentSnapshot();
  EXPECT_EQ(valueOf(env, "QUORVIN_TEST_SNAPSHOT"), "a=b=c");
  EXPECT_EQ(valueOf(env, "QUORVIN_TEST_EMPTY"), "");
  EXPECT_EQ(valueOf(env, "QUORVIN_TEST_GONE"), std::nullopt);
}

}  // namespace
}  // namespace quorvin

/*
 * Checks that a failed check ends the process with a message, and that the loop check depends on
 * the calling thread.
 */
#include "platform/Checks.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/EventLoop.h"

namespace quorvin {
namespace {

#if QUORVIN_CHECKS_ON
TEST(ChecksTest, AFalseCheckStopsTheProcessAndSaysWhere) {
  EXPECT_DEATH(QUORVIN_DCHECK(1 + 1 == 3), "check failed: 1 \\+ 1 == 3 \\(.*ChecksTest.cpp:[0-9]+\\)");
  QUORVIN_DCHECK(1 + 1 == 2);
}

TEST(ChecksTest, TheLoopCheckPassesOnlyInsideTheLoop) {
  EventLoop loop;
  EXPECT_DEATH(QUORVIN_DCHECK_ON_LOOP(loop), "check failed: on the main loop");
  bool ran = false;
  // Posted work runs inside run(), which makes this thread the loop's, so the same check passes.
  loop.post([&] {
    QUORVIN_DCHECK_ON_LOOP(loop);
    ran = true;
    loop.stop();
  });
  loop.run();
  EXPECT_TRUE(ran);
}
#endif

}  // namespace
}  // namespace quorvin

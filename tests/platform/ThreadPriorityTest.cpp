// The calling thread's nice value, on fresh threads so the test runner keeps its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/ThreadPriority.h"

namespace quorvin {
namespace {

int ownNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndNeverRaises) {
  int before = ownNice();
  int utility = 0, background = 0, afterBoth = 0, child = 0;
  std::thread([&] {
    lowerCurrentThreadPriority(ThreadPriority::utility);
    utility = ownNice();
    lowerCurrentThreadPriority(ThreadPriority::background);
    background = ownNice();
    // Asking for utility again keeps the lower priority.
    lowerCurrentThreadPriority(ThreadPriority::utility);
    afterBoth = ownNice();
    // A thread started from here inherits the value.
    std::thread([&] { child = ownNice(); }).join();
  }).join();
  EXPECT_EQ(utility, std::max(before, niceValue(ThreadPriority::utility)));
  EXPECT_EQ(background, std::max(before, niceValue(ThreadPriority::background)));
  EXPECT_EQ(afterBoth, background);
  EXPECT_EQ(child, background);
  EXPECT_EQ(ownNice(), before);
}

}  // namespace
}  // namespace quorvin

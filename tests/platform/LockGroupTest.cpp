#include "platform/LockGroup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

namespace quorvin {
namespace {

#if QUORVIN_CHECKS_ON
// A thread that holds one lock of a group and takes another of it, or the
// same one again, stops before it waits for the mutex.
TEST(LockGroupDeathTest, ASecondLockOfTheGroupStopsTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LockGroup group("Owner");
  GroupMutex a(group);
  GroupMutex b(group);
  struct Case {
    const char* what;
    std::function<void()> take;
  };
  const std::vector<Case> cases = {
      {"another", [&] { GroupMutexLock first(a), second(b); }},
      {"the same again", [&] { GroupMutexLock first(a), second(a); }},
      {"again after lock()", [&] {
         GroupMutexLock first(a);
         first.unlock();
         first.lock();
         GroupMutexLock second(b);
       }},
      {"on another thread", [&] {
         std::thread([&] { GroupMutexLock first(b), second(a); }).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.take(), "check failed: Owner: no two of its locks held together \\(.*LockGroup.cpp:[0-9]+\\)");
  }
}

// One lock of a group at a time, a lock given back by unlock() or by a
// condition variable's wait, another group's lock and another thread's lock
// of the same group all pass; the record follows each taking and giving.
TEST(LockGroup, OneLockAtATimePerThreadPasses) {
  LockGroup group("Owner");
  LockGroup other("Other");
  GroupMutex a(group);
  GroupMutex b(group);
  GroupMutex c(other);
  EXPECT_FALSE(group.heldHere());
  {
    GroupMutexLock first(a);
    EXPECT_TRUE(group.heldHere());
    GroupMutexLock elsewhere(c);
    EXPECT_TRUE(other.heldHere());
    first.unlock();
    EXPECT_FALSE(group.heldHere());
    GroupMutexLock second(b);
    EXPECT_TRUE(group.heldHere());
  }
  EXPECT_FALSE(group.heldHere());
  EXPECT_FALSE(other.heldHere());

  // A thread waits on a condition variable with `a`, given back in the wait,
  // while this one takes `a`, then `b` after it: each thread holds one.
  std::condition_variable changed;
  bool ready = false;
  std::thread waiter([&] {
    GroupMutexLock held(a);
    changed.wait(held.unique(), [&] { return ready; });
    EXPECT_TRUE(group.heldHere());
  });
  {
    GroupMutexLock held(a);
    ready = true;
  }
  changed.notify_all();
  {
    GroupMutexLock held(b);
    EXPECT_TRUE(group.heldHere());
  }
  waiter.join();
  EXPECT_FALSE(group.heldHere());
}
#endif

}  // namespace
}  // namespace quorvin

#pragma once

#include <mutex>

#include "platform/Checks.h"
#include "platform/Mutex.h"
#include "platform/ThreadSafety.h"

namespace quorvin {

// A set of mutexes of which a thread holds at most one at a time: each is a
// GroupMutex of the group, taken through a GroupMutexLock. A build with the
// checks on (QUORVIN_CHECKS_ON) keeps, per thread, the groups of which it
// holds a lock and stops the process at the taking of a second lock of one
// ("check failed: <name>: no two of its locks held together"); a release build
// keeps nothing and the types are a plain mutex and its lock.
// Lock: none; the record of held groups is per thread.
class LockGroup {
 public:
  // `name`, a literal, names the owner in the failure message.
  explicit LockGroup([[maybe_unused]] const char* name)
#if QUORVIN_CHECKS_ON
      : name_(name)
#endif
  {
  }
  LockGroup(const LockGroup&) = delete;
  LockGroup& operator=(const LockGroup&) = delete;

#if QUORVIN_CHECKS_ON
  // Whether the calling thread holds one of the group's locks.
  bool heldHere() const;
  // Before the calling thread takes one of the group's locks: stops the
  // process when it holds one already, else records it as held.
  void taking() const;
  // After the calling thread gave the lock back.
  void given() const;

 private:
  const char* name_;
#endif
};

// A mutex of a LockGroup.
class QUORVIN_CAPABILITY("mutex") GroupMutex {
 public:
  explicit GroupMutex([[maybe_unused]] const LockGroup& group)
#if QUORVIN_CHECKS_ON
      : group_(group)
#endif
  {
  }
  GroupMutex(const GroupMutex&) = delete;
  GroupMutex& operator=(const GroupMutex&) = delete;

  // Tells the analysis the lock is held where it cannot see the taking.
  void assertHeld() const QUORVIN_ASSERT_CAPABILITY(this) {}

 private:
  friend class GroupMutexLock;
  Mutex::NativeMutex native_;
#if QUORVIN_CHECKS_ON
  const LockGroup& group_;
#endif
};

// Holds a GroupMutex from construction to destruction, as MutexLock holds a
// Mutex: unlock() and lock() give it back and take it again in between.
class QUORVIN_SCOPED_CAPABILITY GroupMutexLock {
 public:
  explicit GroupMutexLock(GroupMutex& mutex) QUORVIN_ACQUIRE(mutex) QUORVIN_NO_THREAD_SAFETY_ANALYSIS
      :
#if QUORVIN_CHECKS_ON
        group_(mutex.group_),
#endif
        lock_(mutex.native_, std::defer_lock) {
    take();
  }
  ~GroupMutexLock() QUORVIN_RELEASE() QUORVIN_NO_THREAD_SAFETY_ANALYSIS {
    if (lock_.owns_lock()) give();
  }
  GroupMutexLock(const GroupMutexLock&) = delete;
  GroupMutexLock& operator=(const GroupMutexLock&) = delete;

  void lock() QUORVIN_ACQUIRE() QUORVIN_NO_THREAD_SAFETY_ANALYSIS { take(); }
  void unlock() QUORVIN_RELEASE() QUORVIN_NO_THREAD_SAFETY_ANALYSIS { give(); }
  // The standard lock, for std::condition_variable::wait; the wait gives the
  // mutex back and takes it again without the group noting it, which holds
  // no other lock in between.
  std::unique_lock<Mutex::NativeMutex>& unique() { return lock_; }

 private:
  void take() {
#if QUORVIN_CHECKS_ON
    group_.taking();
#endif
    lock_.lock();
  }
  void give() {
    lock_.unlock();
#if QUORVIN_CHECKS_ON
    group_.given();
#endif
  }

#if QUORVIN_CHECKS_ON
  const LockGroup& group_;
#endif
  std::unique_lock<Mutex::NativeMutex> lock_;
};

}  // namespace quorvin

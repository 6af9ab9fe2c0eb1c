#pragma once

#include <mutex>

#include "platform/ThreadSafety.h"

namespace quorvin {

// std::mutex and std::recursive_mutex as capabilities the thread-safety
// analysis follows, and the scoped lock over either. native() gives the
// standard mutex for the standard types that need one; waits on a
// std::condition_variable go through MutexLock::unique().
// Lock: each object is itself the lock.
template <class Native>
class QUORVIN_CAPABILITY("mutex") BasicMutex {
 public:
  using NativeMutex = Native;

  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  // The standard mutex carries no attributes, so these are taken on trust.
  void lock() QUORVIN_ACQUIRE() QUORVIN_NO_THREAD_SAFETY_ANALYSIS { native_.lock(); }
  void unlock() QUORVIN_RELEASE() QUORVIN_NO_THREAD_SAFETY_ANALYSIS { native_.unlock(); }
  // Takes the lock only when that needs no wait; true when taken.
  bool tryLock() QUORVIN_TRY_ACQUIRE(true) QUORVIN_NO_THREAD_SAFETY_ANALYSIS { return native_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see the taking
  // (a predicate run by a condition variable's wait, a lambda run under it).
  void assertHeld() const QUORVIN_ASSERT_CAPABILITY(this) {}
  Native& native() QUORVIN_RETURN_CAPABILITY(this) { return native_; }

 private:
  Native native_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex from construction to destruction, like std::unique_lock:
// unlock() and lock() give it back and take it again in between.
template <class MutexType>
class QUORVIN_SCOPED_CAPABILITY BasicMutexLock {
 public:
  using Native = typename MutexType::NativeMutex;

  // The standard lock takes the standard mutex, out of the analysis' sight.
  explicit BasicMutexLock(MutexType& mutex) QUORVIN_ACQUIRE(mutex) QUORVIN_NO_THREAD_SAFETY_ANALYSIS
      : lock_(mutex.native()) {}
  ~BasicMutexLock() QUORVIN_RELEASE() = default;
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

  void lock() QUORVIN_ACQUIRE() { lock_.lock(); }
  void unlock() QUORVIN_RELEASE() { lock_.unlock(); }
  // The standard lock, for std::condition_variable::wait.
  std::unique_lock<Native>& unique() { return lock_; }

 private:
  std::unique_lock<Native> lock_;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

}  // namespace quorvin

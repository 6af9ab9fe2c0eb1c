#pragma once

#include <cstdlib>

// Checks of the rules the code relies on. On in builds without NDEBUG (the
// test build), compiled out of release builds, where the condition is not
// evaluated: a check must have no effect the code needs.
//
//   QUORVIN_DCHECK(cond)            the process stops at the first false cond
//   QUORVIN_DCHECK_ON_LOOP(loop)    the caller is inside loop.run() (an EventLoop)
//
// A failed check writes "check failed: <cond> (<file>:<line>)" to standard
// error and aborts, so a test under the sanitizers prints where it came from.

namespace quorvin {

[[noreturn]] void checkFailed(const char* condition, const char* file, int line);

}  // namespace quorvin

#ifdef NDEBUG
#define QUORVIN_CHECKS_ON 0
#define QUORVIN_DCHECK(cond) static_cast<void>(0)
#define QUORVIN_DCHECK_ON_LOOP(loop) static_cast<void>(0)
#else
#define QUORVIN_CHECKS_ON 1
#define QUORVIN_DCHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::quorvin::checkFailed(#cond, __FILE__, __LINE__))
#define QUORVIN_DCHECK_ON_LOOP(loop) \
  (((loop).isLoopThread()) ? static_cast<void>(0) : ::quorvin::checkFailed("on the main loop: " #loop, __FILE__, __LINE__))
#endif

/*
 * Remembers causes under the lock and logs a new one only after releasing it.
 */
#include "platform/Failures.h"

#include "platform/Log.h"

namespace quorvin {

bool FailureNote::say(const std::string& cause) {
  {
    MutexLock lock(lock_);
    if (seen_.size() >= kMostCauses || !seen_.insert(cause).second) return false;
  }
  log(what_ + ": " + cause);
  return true;
}

}  // namespace quorvin

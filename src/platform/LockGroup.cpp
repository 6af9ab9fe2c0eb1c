/*
 * Keeps a list per thread of the groups it holds a lock of, added to just before a lock is taken
 * and cut just after it is given back, so a second lock of one group stops the process before it
 * can block.
 */
#include "platform/LockGroup.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvin {

#if QUORVIN_CHECKS_ON

namespace {

// The groups of which the calling thread holds a lock.
std::vector<const LockGroup*>& heldGroups() {
  thread_local std::vector<const LockGroup*> held;
  return held;
}

}  // namespace

bool LockGroup::heldHere() const {
  const std::vector<const LockGroup*>& held = heldGroups();
  return std::find(held.begin(), held.end(), this) != held.end();
}

void LockGroup::taking() const {
  if (heldHere()) {
    const std::string condition = std::string(name_) + ": no two of its locks held together";
    checkFailed(condition.c_str(), __FILE__, __LINE__);
  }
  heldGroups().push_back(this);
}

void LockGroup::given() const {
  std::vector<const LockGroup*>& held = heldGroups();
  const auto found = std::find(held.begin(), held.end(), this);
  QUORVIN_DCHECK(found != held.end());
  // Locks of different groups may be given back in any order, hence the search instead of a pop.
  held.erase(found);
}

#endif

}  // namespace quorvin

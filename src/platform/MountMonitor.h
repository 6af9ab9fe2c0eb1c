#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MountTable.h"

namespace quorvin {

class PollThread;

// The user volumes (MountTable::userVolumes) that came and went between two
// tables, each list in the order of the table it comes from. A mount that
// another one now covers, or one replaced on its point, counts as gone.
struct VolumeChanges {
  std::vector<MountEntry> mounted;
  std::vector<MountEntry> unmounted;
};
VolumeChanges volumeChanges(const MountTable& before, const MountTable& after);

// Follows the mount table of this process: each time the system signals a
// change of /proc/self/mountinfo, the table is read again and the handler
// gets the previous and the new one, on the monitor's own thread, one
// change at a time. The table at construction is the first "previous": what
// is mounted then is never reported as new.
// Lock: none; the last table belongs to the monitor's thread.
class MountMonitor {
 public:
  using Handler = std::function<void(const MountTable& before, const MountTable& after)>;

  // When the mount table cannot be opened the monitor stays inactive and
  // never calls.
  MountMonitor(const std::string& threadName, Handler handler);
  // No call of the handler begins after this returns (from the handler's
  // own thread: none after the running call).
  ~MountMonitor();
  MountMonitor(const MountMonitor&) = delete;
  MountMonitor& operator=(const MountMonitor&) = delete;

  bool active() const { return thread_ != nullptr; }

 private:
  std::unique_ptr<PollThread> thread_;
};

}  // namespace quorvin

#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/Files.h"

namespace quorvin {

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  char state = '?';                  // "R", "S", "Z" (ended, not yet reaped)…
  unsigned long long startTime = 0;  // clock ticks from boot to its start
};
// Absent when there is no such process or its line cannot be read.
std::optional<ProcessStat> processStat(pid_t pid);

// Follows one process, named by its id when the watch is made, until it
// ends. The descriptor probe holds a process file descriptor, bound to that
// very process even once its id is given to another; the signal probe sends
// the null signal and compares the start time read when the watch was made.
// Lock: none; nothing changes after construction.
class ProcessWatch {
 public:
  enum class Probe { descriptor, signal };

  // Probe::descriptor takes the signal probe where the kernel has no process
  // file descriptors.
  explicit ProcessWatch(pid_t pid, Probe probe = Probe::descriptor);

  // False once the process has ended (an unreaped one too) or its id names
  // another process; true while it runs, also when it belongs to another
  // user, and whenever the probe cannot tell.
  bool isAlive() const;
  Probe probe() const { return probe_; }

 private:
  bool signalSaysAlive() const;

  pid_t pid_;
  Probe probe_;
  FileDescriptor pidfd_{-1};
  bool goneAtStart_ = false;
  std::optional<unsigned long long> startTime_;
};

}  // namespace quorvin

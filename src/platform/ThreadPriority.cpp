#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace quorvin {

int niceValue(ThreadPriority priority) { return priority == ThreadPriority::background ? 19 : 10; }

void lowerCurrentThreadPriority(ThreadPriority priority) {
  // On Linux the nice value belongs to each thread, named by its thread id.
  auto self = static_cast<id_t>(gettid());
  errno = 0;
  int current = getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  int wanted = niceValue(priority);
  if (current < wanted) setpriority(PRIO_PROCESS, self, wanted);
}

}  // namespace quorvin

/*
 * Turns the kernel's change signal on the mount table into handler calls carrying the table before
 * and after. The loop owns the descriptor, the handler and the last table, so nothing in it is
 * shared with other threads. A separate function reduces two such tables to the volumes that came
 * and went.
 */
#include "platform/MountMonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Files.h"
#include "platform/PollThread.h"

namespace quorvin {

namespace {

// The entries of `from` that `other` does not hold.
std::vector<MountEntry> missingFrom(const std::vector<MountEntry>& from, const std::vector<MountEntry>& other) {
  std::vector<MountEntry> missing;
  for (const auto& entry : from) {
    if (std::find(other.begin(), other.end(), entry) == other.end()) missing.push_back(entry);
  }
  return missing;
}

}  // namespace

VolumeChanges volumeChanges(const MountTable& before, const MountTable& after) {
  auto old = before.userVolumes();
  auto now = after.userVolumes();
  return {missingFrom(now, old), missingFrom(old, now)};
}

MountMonitor::MountMonitor(const std::string& threadName, Handler handler) {
  // The system marks the mount table's descriptor with POLLPRI and POLLERR
  // after each change of the table.
  auto file = std::make_shared<FileDescriptor>(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (file->get() < 0) return;
  // Read after the descriptor is open, so a change between the two steps still wakes the first
  // poll.
  auto table = MountTable::current();
  if (!table) return;
  auto loop = [file, handler = std::move(handler), last = std::move(*table)](int stopFd) mutable {
    for (;;) {
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {file->get(), POLLPRI | POLLERR, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the mount event, so when both are ready the stop wins and no further handler
      // call begins.
      if (fds[0].revents != 0) return;
      if ((fds[1].revents & (POLLPRI | POLLERR)) == 0) continue;
      auto now = MountTable::current();
      // The last table stays as it was, so the next successful read reports this change too.
      if (!now) continue;
      callHandler("mount monitor", [&] { handler(last, *now); });
      last = std::move(*now);
    }
  };
  thread_ = std::make_unique<PollThread>(threadName, std::move(loop));
}

MountMonitor::~MountMonitor() = default;

}  // namespace quorvin

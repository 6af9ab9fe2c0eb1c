#include "platform/ProcessWatch.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

namespace quorvin {

std::optional<ProcessStat> processStat(pid_t pid) {
  std::optional<std::string> line = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself.
  size_t close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line->substr(close + 1));
  ProcessStat stat;
  std::string skipped;
  if (!(fields >> stat.state)) return std::nullopt;
  // Fields 4 to 21, then the start time (field 22).
  for (int field = 4; field <= 21; ++field) {
    if (!(fields >> skipped)) return std::nullopt;
  }
  if (!(fields >> stat.startTime)) return std::nullopt;
  return stat;
}

ProcessWatch::ProcessWatch(pid_t pid, Probe probe) : pid_(pid), probe_(probe) {
  if (pid <= 0) {
    goneAtStart_ = true;
    return;
  }
  if (probe_ == Probe::descriptor) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
      pidfd_.reset(static_cast<int>(fd));
      return;
    }
    if (errno == ESRCH) {
      goneAtStart_ = true;
      return;
    }
#endif
    probe_ = Probe::signal;
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    goneAtStart_ = true;
    return;
  }
  if (auto stat = processStat(pid)) startTime_ = stat->startTime;
}

bool ProcessWatch::isAlive() const {
  if (goneAtStart_) return false;
  if (probe_ == Probe::signal) return signalSaysAlive();
  pollfd ready{pidfd_.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  // Readable once the process has ended, reaped or not.
  return !(n > 0 && (ready.revents & POLLIN) != 0);
}

bool ProcessWatch::signalSaysAlive() const {
  // Any failure but "no such process" (another user's process) leaves it alive.
  if (::kill(pid_, 0) != 0 && errno == ESRCH) return false;
  std::optional<ProcessStat> stat = processStat(pid_);
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  return !startTime_ || *startTime_ == stat->startTime;
}

}  // namespace quorvin

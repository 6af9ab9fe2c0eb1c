/*
 * Turns a folder's inotify events into a yes-or-no answer. The constructor opens a non-blocking
 * queue; maybeWritten() drains it, moves lastWrite_ forward for names with the prefix and compares
 * its age with settle_. Once blind_ is set nothing clears it, so the answer stays true.
 */
#include "platform/RecentWrites.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvin {

namespace {

constexpr uint32_t kWrites = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

RecentWrites::RecentWrites(const std::filesystem::path& folder, std::string prefix, Clock::duration settle)
    : prefix_(std::move(prefix)), settle_(settle), lastWrite_(Clock::now()) {
  MutexLock lock(mutex_);
  events_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (events_.get() < 0 || ::inotify_add_watch(events_.get(), folder.c_str(), kWrites | IN_ONLYDIR) < 0) {
    events_.reset();
    blind_ = true;
  }
}

bool RecentWrites::maybeWritten() {
  MutexLock lock(mutex_);
  if (blind_) return true;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(events_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: nothing more has come. Any other failure leaves the writes unknown.
      if (n < 0 && errno != EAGAIN) blind_ = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // An event is a fixed header followed by len bytes of name, so the next starts past both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & (IN_Q_OVERFLOW | kFolderGone)) {
        blind_ = true;
      } else if (event->len > 0 && std::strncmp(event->name, prefix_.c_str(), prefix_.size()) == 0) {
        // This is the time of reading, not of the write, so a late call still answers true for
        // settle_.
        lastWrite_ = Clock::now();
      }
    }
  }
  return blind_ || Clock::now() - lastWrite_ < settle_;
}

}  // namespace quorvin

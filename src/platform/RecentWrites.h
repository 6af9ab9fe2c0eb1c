#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/Files.h"
#include "platform/Mutex.h"

namespace quorvin {

// Whether the files of one folder whose names begin with a prefix (a
// database and its -wal and -journal files) may have been written lately,
// by this process or any other, told from the folder's inotify events, which
// are read without waiting when asked. A write counts for `settle` after its
// event: a writer may make its change visible (a log's index in shared
// memory) only after the write the event reports. Until the first event is
// read, and for good when the folder cannot be watched or its events were
// lost, every file counts as written.
// Lock: mutex_ guards the event queue's reads and the time of the last write seen.
class RecentWrites {
 public:
  using Clock = std::chrono::steady_clock;

  RecentWrites(const std::filesystem::path& folder, std::string prefix, Clock::duration settle);
  RecentWrites(const RecentWrites&) = delete;
  RecentWrites& operator=(const RecentWrites&) = delete;

  // False only when no file of the prefix was written for `settle`.
  bool maybeWritten();

 private:
  Mutex mutex_;
  FileDescriptor events_ QUORVIN_GUARDED_BY(mutex_){-1};
  const std::string prefix_;
  const Clock::duration settle_;
  bool blind_ QUORVIN_GUARDED_BY(mutex_) = false;  // unwatched, or the events overflowed or ended
  Clock::time_point lastWrite_ QUORVIN_GUARDED_BY(mutex_);
};

}  // namespace quorvin

#pragma once

#include <filesystem>
#include <string>

#include "platform/Files.h"

namespace quorvin {

// An exclusive lock on "agent.lock" in the data folder, held while the
// object lives (the descriptor is not inherited by child processes).
// Lock: none; built and dropped on one thread.
class DataFolderLock {
 public:
  enum class Status { locked, heldElsewhere, failed };

  // Creates the folder (0700) and the lock file (0600) when missing and tries the lock
  // once, without waiting.
  explicit DataFolderLock(const std::filesystem::path& folder);
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  Status status() const { return status_; }
  // Why the lock could not be had (failed only).
  const std::string& error() const { return error_; }

  static std::filesystem::path fileIn(const std::filesystem::path& folder) { return folder / "agent.lock"; }

 private:
  FileDescriptor fd_{-1};
  Status status_ = Status::failed;
  std::string error_;
};

}  // namespace quorvin

#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvin {

class PollThread;

// A recursive watch of a folder tree that reports, in batches, the paths
// below it that were created, written, touched, renamed (both names) or
// deleted. A folder that appears gets watched at once, and every file
// already in it (at any depth) is reported with it, so a tree copied or
// moved in arrives whole. Symbolic links are not followed (only the root
// may be one), other filesystems mounted inside are not entered, and the
// ignored folders and everything below them are neither watched nor
// reported.
//
// Batches: the first change after a quiet spell is delivered at once; later
// ones are gathered until `latency` seconds have passed since the last
// delivery. A batch lists each path once, in the order it first changed.
//
// A folder moved away is reported among the paths and once more among the
// folders gone, so that what was known below it can be taken for gone.
//
// Survives its filesystem going away: when the mount table changes and the
// root is a folder on another filesystem than the one watched, or is a
// folder again after its watch ended (the disk was unmounted, then mounted
// again), the tree is watched afresh there; what is already in it is not
// reported.
//
// Degrades quietly: when the system's event queue overflows, the changes
// lost are not reported, but folders that appeared meanwhile are found by a
// walk of the tree, watched, and their files reported; when the system's
// watch limit is reached, the folders already watched keep reporting and
// the others stay unwatched. Only the watch limit is logged, once per
// watch, with the number of folders left unwatched and the setting to raise.
//
// Lock: none; the watch tables belong to the watch thread alone (they are
// filled before it starts); the watching flag is atomic.
class FolderEvents {
 public:
  struct Changes {
    std::vector<std::filesystem::path> paths;
    std::vector<std::filesystem::path> foldersGone;  // folders moved away, also among paths
  };
  using Handler = std::function<void(Changes changes)>;

  // Starts at once: changes made after the constructor returns are
  // reported. The handler runs on the watch's own thread (named threadName),
  // one batch at a time. A root that is missing or no folder, or a watch the
  // system refuses, leaves the object inactive: it never calls.
  FolderEvents(const std::filesystem::path& root, double latency, const std::vector<std::filesystem::path>& ignored,
               const std::string& threadName, Handler handler);
  // No call of the handler begins after this returns (from the handler's
  // own thread: none after the running call).
  ~FolderEvents();
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;

  bool active() const { return thread_ != nullptr; }
  // Whether the root is watched now: false once its watch ended (the folder
  // was deleted or its filesystem unmounted) until it is watched again.
  bool watching() const { return thread_ != nullptr && watching_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> watching_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PollThread> thread_;
};

}  // namespace quorvin

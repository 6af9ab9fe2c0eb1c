#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "indexer/VolumeInfo.h"

namespace quorvin {

class FolderEvents;
class MountMonitor;

// Follows one folder tree and hands the paths of changed photo and video
// files to a handler, a batch at a time. Creations, changes, renames and
// deletions are reported alike; names starting with "." are dropped (hidden
// folders higher up are not), and so is everything under the ignored
// folders (the agent's own data folder: its writes are no user's changes).
// A new folder is watched at once and the media already in it are reported;
// a folder moved away is reported itself, after the batch's files, so that
// the files known below it can be taken for gone. When the folder's disk is
// unmounted and mounted again, it is watched again.
// Lock: none of its own; the handler runs on the watcher's own serial thread
// "quorvin.fsevents", one batch at a time, in order.
class FolderWatcher {
 public:
  using Handler = std::function<void(const std::vector<std::filesystem::path>& files)>;

  // Starts watching at once; releasing the watcher stops it. A folder that
  // cannot be watched leaves a watcher that never calls. The handler should
  // only queue work.
  FolderWatcher(std::filesystem::path root, double latency, Handler handler,
                const std::vector<std::filesystem::path>& ignored = {});
  // No batch reaches the handler after this returns.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // False while the folder is not watched: it could not be watched, or it
  // was deleted, or its disk is unmounted now.
  bool watching() const;

  // Whether the path is reported: its name is not hidden and its lower-cased
  // extension is a photo or video extension.
  static bool isReported(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
  std::unique_ptr<FolderEvents> stream_;
};

// Reports the user volumes (MountTable::userVolumes) mounted and unmounted
// while it lives; volumes mounted when it starts are not reported. onMount
// gets the new volume, onUnmount the mount point of the one that went, each
// with whether it is a removable disk (MountTable::isRemovableDisk); unmounts
// of a change come before its mounts.
// Lock: none of its own; the handlers run on the watcher's own thread
// "quorvin.volumes", one change at a time, and must not block.
class VolumeWatcher {
 public:
  using MountHandler = std::function<void(const VolumeInfo& volume, bool removable)>;
  using UnmountHandler = std::function<void(const std::filesystem::path& mountPath, bool removable)>;

  VolumeWatcher(MountHandler onMount, UnmountHandler onUnmount);
  // No handler call begins after this returns.
  ~VolumeWatcher();
  VolumeWatcher(const VolumeWatcher&) = delete;
  VolumeWatcher& operator=(const VolumeWatcher&) = delete;

 private:
  std::unique_ptr<MountMonitor> monitor_;
};

}  // namespace quorvin

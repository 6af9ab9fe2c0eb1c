#include "indexer/Watchers.h"

#include "analysis/MediaPreprocess.h"
#include "platform/FolderEvents.h"
#include "platform/MountMonitor.h"

namespace quorvin {

namespace fs = std::filesystem;

bool FolderWatcher::isReported(const fs::path& path) {
  if (path.filename().native().starts_with('.')) return false;
  return isMediaFile(path);
}

FolderWatcher::FolderWatcher(fs::path root, double latency, Handler handler, const std::vector<fs::path>& ignored)
    : root_(std::move(root)) {
  // The stream holds the handler itself, so a handler that releases its own
  // watcher finishes its call on a live function.
  auto deliver = [handler = std::move(handler)](FolderEvents::Changes changes) {
    std::vector<fs::path>& paths = changes.paths;
    std::erase_if(paths, [](const fs::path& path) { return !isReported(path); });
    for (auto& folder : changes.foldersGone) {
      if (!folder.filename().native().starts_with('.')) paths.push_back(std::move(folder));
    }
    if (!paths.empty()) handler(paths);
  };
  stream_ = std::make_unique<FolderEvents>(root_, latency, ignored, "quorvin.fsevents", std::move(deliver));
}

FolderWatcher::~FolderWatcher() = default;

bool FolderWatcher::watching() const { return stream_->watching(); }

VolumeWatcher::VolumeWatcher(MountHandler onMount, UnmountHandler onUnmount) {
  auto changed = [onMount = std::move(onMount), onUnmount = std::move(onUnmount)](const MountTable& before,
                                                                                  const MountTable& after) {
    VolumeChanges changes = volumeChanges(before, after);
    for (const auto& entry : changes.unmounted) {
      onUnmount(fs::path(entry.mountPoint), MountTable::isRemovableDisk(entry));
    }
    for (const auto& entry : changes.mounted) {
      if (auto volume = VolumeInfo::forPath(entry.mountPoint, after)) onMount(*volume, MountTable::isRemovableDisk(entry));
    }
  };
  monitor_ = std::make_unique<MountMonitor>("quorvin.volumes", std::move(changed));
}

VolumeWatcher::~VolumeWatcher() = default;

}  // namespace quorvin

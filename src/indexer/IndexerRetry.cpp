// Files whose row the catalog could not write because its disk failed or had
// no room: kept, and written once the disk works again.
#include <set>

#include "catalog/Catalog.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "platform/Log.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

std::string unwrittenKey(const VolumeInfo& volume, const fs::path& file) {
  return volume.uuid() + "\n" + volume.relativePath(file);
}

}  // namespace

void Indexer::noteOutcome(const fs::path& file, const VolumeInfo& volume, RunOutcome outcome) {
  const std::string key = unwrittenKey(volume, file);
  {
    GroupMutexLock lock(scheduleLock_);
    if (outcome == RunOutcome::diskFailed || outcome == RunOutcome::noRoom) {
      unwritten_[key] = file;
    } else {
      unwritten_.erase(key);
    }
    if (outcome == RunOutcome::done) {
      diskFull_ = false;
      fullLogged_ = false;
    }
  }
  if (outcome == RunOutcome::noRoom) noteNoRoom();
  publishUnwritten();
}

void Indexer::noteNoRoom() {
  {
    GroupMutexLock lock(scheduleLock_);
    diskFull_ = true;
    if (std::exchange(fullLogged_, true)) return;
  }
  log("disk katalog penuh (" + catalog_->path().parent_path().string() +
      "): file baru tidak diambil dulu, yang belum tercatat dicoba lagi saat ada ruang");
}

void Indexer::keepUnwritten(const VolumeInfo& volume, const std::vector<fs::path>& files) {
  if (files.empty()) return;
  {
    GroupMutexLock lock(scheduleLock_);
    for (const fs::path& file : files) unwritten_.emplace(unwrittenKey(volume, file), file);
  }
  publishUnwritten();
}

bool Indexer::diskFull() const {
  GroupMutexLock lock(scheduleLock_);
  return diskFull_;
}

bool Indexer::waitsForRetry(const fs::path& file, const VolumeInfo& volume) const {
  const std::string key = unwrittenKey(volume, file);
  GroupMutexLock lock(scheduleLock_);
  return unwritten_.contains(key);
}

void Indexer::publishUnwritten() {
  int64_t count;
  {
    GroupMutexLock lock(scheduleLock_);
    count = static_cast<int64_t>(unwritten_.size());
  }
  updateProgress([&](Progress& p) { p.unwritten = count; });
}

void Indexer::retryUnwritten() {
  {
    GroupMutexLock lock(scheduleLock_);
    if (retryQueued_ || (unwritten_.empty() && rescanRoots_.empty())) return;
    retryQueued_ = true;
  }
  queue_.post([self = shared_from_this()] { self->retryPass(); });
}

void Indexer::retryPass() {
  std::map<std::string, fs::path> files;
  {
    GroupMutexLock lock(scheduleLock_);
    retryQueued_ = false;
    files = unwritten_;
    // A scan stopped by the full disk meanwhile said it already; this pass tries again.
    diskFull_ = false;
  }
  bool changed = false;
  std::set<std::string> volumesWritten;
  for (const auto& [key, file] : files) {
    std::optional<VolumeInfo> volume = VolumeInfo::forPath(file);
    if (!volume || unwrittenKey(*volume, file) != key) {
      // Its disk is elsewhere now: the next scan of it finds the file.
      GroupMutexLock lock(scheduleLock_);
      unwritten_.erase(key);
      continue;
    }
    // The failing disk may have kept the volume's row from being written too.
    if (!volumesWritten.contains(volume->uuid())) {
      try {
        catalog_->trash().upsertVolume(volume->uuid(), volume->name(), volume->mountPath().string());
        volumesWritten.insert(volume->uuid());
      } catch (const Catalog::CatalogError& e) {
        if (e.cause() == Catalog::CatalogError::Cause::full) {
          noteNoRoom();
          break;
        }
        // Still failing: the volume's files wait, since none of their rows could be written.
        if (e.cause() == Catalog::CatalogError::Cause::io) continue;
      }
    }
    changed = true;
    processFile(file, *volume, MissingPictures{});
    // Still no room: the others wait for the next pass.
    if (diskFull()) break;
  }
  std::vector<fs::path> roots;
  {
    GroupMutexLock lock(scheduleLock_);
    if (unwritten_.empty()) roots = std::exchange(rescanRoots_, {});
  }
  publishUnwritten();
  if (changed) notifyCatalogChanged();
  // The other files and the trash of those scans were not recorded either.
  for (const fs::path& root : roots) scan(root);
}

}  // namespace quorvin

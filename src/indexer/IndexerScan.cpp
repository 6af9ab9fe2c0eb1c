// Scans of folders and volumes, and the pending paths of the watchers and the API.
#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <semaphore>
#include <set>
#include <unordered_set>

#include "analysis/MediaPreprocess.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/UnreadableFiles.h"
#include "indexer/VolumeInfo.h"
#include "platform/Checks.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MountTable.h"
#include "platform/TreeWalk.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOtherFileLimit = 500000;
constexpr size_t kOtherFileBatch = 1000;
constexpr int64_t kCatalogChangePeriod = 25;

// A name never recorded as an item of kind other.
bool isJunk(const fs::path& file) {
  std::string name = file.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> junkNames = {"thumbs.db", "desktop.ini", ".ds_store", "icon\r"};
  return junkNames.count(name) > 0 || name.rfind("~$", 0) == 0;
}

// The disk a scan reads: gone once its mount point no longer holds the
// volume (unplugged or unmounted during the scan).
class ScanDisk {
 public:
  explicit ScanDisk(const VolumeInfo& volume) : mountPath_(volume.mountPath()) {
    std::optional<VolumeInfo> now = VolumeInfo::forPath(mountPath_);
    struct stat st {};
    if (now && now->uuid() == volume.uuid() && ::stat(mountPath_.c_str(), &st) == 0) device_ = st.st_dev;
  }
  bool gone() const {
    struct stat st {};
    return !device_ || ::stat(mountPath_.c_str(), &st) != 0 || st.st_dev != *device_;
  }

 private:
  fs::path mountPath_;
  std::optional<dev_t> device_;  // absent: already gone when the files were to be read
};

// The files of one scan submitted to the pool: permits for workers() jobs at
// a time, and the counts of finished and failed ones. `lock` guards all but
// permits and disk.
struct ScanJobs {
  ScanJobs(int64_t workers, const VolumeInfo& volume)
      : permits(static_cast<std::ptrdiff_t>(
            std::min<int64_t>(workers, static_cast<int64_t>(std::counting_semaphore<>::max())))),
        disk(volume) {}
  std::counting_semaphore<> permits;
  const ScanDisk disk;
  Mutex lock;
  std::condition_variable changed;
  int64_t finished QUORVIN_GUARDED_BY(lock) = 0;  // files whose pipeline ran
  int64_t left QUORVIN_GUARDED_BY(lock) = 0;      // jobs submitted and not over yet
  int64_t failed QUORVIN_GUARDED_BY(lock) = 0;    // files whose pipeline failed
  std::string lastFailure QUORVIN_GUARDED_BY(lock);
  bool diskGone QUORVIN_GUARDED_BY(lock) = false;  // a file failed after its disk went away
  int64_t unwritten QUORVIN_GUARDED_BY(lock) = 0;  // files kept to be written again
};

}  // namespace

std::string Indexer::relativeBelow(const std::string& rootRel, const fs::path& root, const fs::path& entry) {
  const std::string& path = entry.native();
  size_t skip = root.native().size();
  // The tail begins with "/", unless the root is "/" itself.
  if (skip < path.size() && path[skip] != '/') --skip;
  std::string tail = path.substr(skip);
  if (!rootRel.empty() && rootRel.back() == '/') tail.erase(0, 1);
  return rootRel + tail;
}

bool Indexer::Exclusions::cover(const std::string& p) const {
  if (matchesExcludedPath(prefixes, p)) return true;
  return !dataFolder.empty() && isPathPrefix(dataFolder, p);
}

bool Indexer::Exclusions::excludes(std::string_view c) {
  auto endsWith = [&](std::string_view suffix) {
    return c.size() >= suffix.size() && c.substr(c.size() - suffix.size()) == suffix;
  };
  return (!c.empty() && c.front() == '.') || endsWith(".app") || endsWith(".photoslibrary") || c == "node_modules" ||
         c == "Library";
}

Indexer::Exclusions Indexer::exclusions() const {
  return Exclusions{excludedPaths(), VolumeInfo::resolvedPath(catalog_->path().parent_path())};
}

bool Indexer::isExcluded(const fs::path& path) const {
  if (exclusions().cover(exclusionForm(path))) return true;
  for (const auto& component : path) {
    if (Exclusions::excludes(component.native())) return true;
  }
  return false;
}

TreeWalkResult Indexer::walk(const fs::path& root,
                             const std::function<void(const fs::path& file, const TreeEntry& entry)>& onFile) {
  const Exclusions rules = exclusions();
  // Every component counts, those of the root too.
  bool rootExcluded = rules.cover(root.string());
  for (const auto& component : root) rootExcluded = rootExcluded || Exclusions::excludes(component.native());
  auto enter = [&](const fs::path& folder, std::string_view name) {
    return !rootExcluded && !Exclusions::excludes(name) && !rules.cover(folder.string());
  };
  auto visit = [&](const TreeEntry& entry) {
    if (rootExcluded || Exclusions::excludes(entry.name) || rules.cover(entry.path.string())) return;
    onFile(entry.path, entry);
  };
  return walkTree(root, enter, visit);
}

Indexer::Signatures Indexer::signaturesOf(const std::optional<VolumeInfo>& volume) {
  if (!volume) return {};
  try {
    return catalog_->items().itemSignatures(volume->uuid());
  } catch (const std::exception&) {
    // Unknown: every file is stale, and the pipeline looks again and reports what fails.
    return {};
  }
}

Indexer::Staleness Indexer::staleness(const Signatures& signatures, const std::string& rel, const TreeEntry& entry,
                                      CatalogRecords::ItemSignature* current) {
  if (!entry.described || !entry.regular) return Staleness::skipped;
  auto row = signatures.find(rel);
  // A row without frames (a salvaged catalog lost them) cannot be found by a search: made again.
  if (row == signatures.end() || !row->second.hasFrames ||
      !sameSignature(row->second.mtime, row->second.size, entry.mtime, entry.size))
    return Staleness::stale;
  if (current) *current = row->second;
  return Staleness::current;
}

void Indexer::scan(const fs::path& root) {
  {
    GroupMutexLock lock(scheduleLock_);
    queuedScans_.push_back(root);
  }
  queue_.post([self = shared_from_this(), root] { self->runScan(root); });
}

std::set<std::string> Indexer::scanVolumes(const MountTable& table) const {
  std::vector<fs::path> roots;
  std::set<std::string> ids;
  {
    GroupMutexLock lock(scheduleLock_);
    roots = queuedScans_;
    if (scanVolume_) ids.insert(*scanVolume_);
  }
  for (const auto& root : roots) {
    if (auto volume = VolumeInfo::forPath(root, table)) ids.insert(volume->uuid());
  }
  return ids;
}

// Marks the indexer's scan running for as long as it lives: built, it sets
// scanRunning_ and clears a stale cancel request; on every exit it clears
// scanRunning_ and the scan's volume again. Holds scheduleLock_ only inside its calls.
class Indexer::ScanRun {
 public:
  explicit ScanRun(Indexer& indexer) : indexer_(indexer) {
    GroupMutexLock lock(indexer_.scheduleLock_);
    QUORVIN_DCHECK(!indexer_.scanRunning_);  // scans run one at a time, on queue_
    indexer_.scanRunning_ = true;
    indexer_.scanCancelled_ = false;
  }
  ~ScanRun() {
    if (!ended_) end();
  }
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  // Clears the marks now; true when paths were handed in meanwhile.
  bool end() {
    GroupMutexLock lock(indexer_.scheduleLock_);
    QUORVIN_DCHECK(indexer_.scanRunning_);
    ended_ = true;
    indexer_.scanRunning_ = false;
    indexer_.scanVolume_.reset();
    return !indexer_.pending_.empty();
  }

 private:
  Indexer& indexer_;
  bool ended_ = false;
};

void Indexer::runScan(const fs::path& rootGiven) {
  ScanRun run(*this);
  const fs::path root = VolumeInfo::resolvedPath(rootGiven);
  std::optional<VolumeInfo> vol = VolumeInfo::forPath(root);
  {
    // From queued to running in one step: its volume is always in use.
    GroupMutexLock lock(scheduleLock_);
    if (auto queued = std::find(queuedScans_.begin(), queuedScans_.end(), rootGiven); queued != queuedScans_.end())
      queuedScans_.erase(queued);
    if (vol) scanVolume_ = vol->uuid();
  }
  const bool changed = vol && scanOn(root, *vol);
  if (changed) notifyCatalogChanged();

  const bool more = run.end();
  updateProgress([](Progress& p) {
    p.scanning = false;
    p.currentVolume.reset();
  });
  // Paths handed in after the last drain, while the scan was still marked running.
  if (more) drainPending();
}

bool Indexer::scanOn(const fs::path& root, const VolumeInfo& vol) {
  // A volume row the disk kept from being written: no item of it can be written either.
  bool volumeUnwritten = false;
  try {
    catalog_->trash().upsertVolume(vol.uuid(), vol.name(), vol.mountPath().string());
  } catch (const Catalog::CatalogError& e) {
    // The scan goes on; the writes of new items that need the row fail and are reported with their files.
    volumeUnwritten = e.cause() != Catalog::CatalogError::Cause::other;
    if (e.cause() == Catalog::CatalogError::Cause::full) noteNoRoom();
  } catch (const std::exception&) {
    // As above.
  }
  {
    // A full disk may have room again: the scan tries.
    GroupMutexLock lock(scheduleLock_);
    diskFull_ = false;
  }
  updateProgress([&](Progress& p) {
    const int64_t unwritten = p.unwritten;
    p = Progress{};
    p.scanning = true;
    p.currentVolume = vol.name();
    p.unwritten = unwritten;
  });

  bool changed = false;
  Failures failures;
  const std::vector<Queued> todo = walkForScan(root, vol, failures, changed);
  updateProgress([&](Progress& p) { p.total = static_cast<int64_t>(todo.size()); });
  if (volumeUnwritten) {
    // They wait for the retry, which writes the volume's row first.
    std::vector<fs::path> files;
    for (const Queued& queued : todo) files.push_back(queued.file);
    keepUnwritten(vol, files);
    failures.unwritten += static_cast<int64_t>(files.size());
    failures.diskFull = failures.diskFull || diskFull();
  } else {
    processQueued(vol, todo, failures);
  }
  changed = changed || !todo.empty();
  // The progress shows one file's error at a time; the log has the whole scan's.
  if (failures.diskGone) {
    log("scan " + root.string() + ": disk " + vol.name() + " tidak terpasang lagi — scan berhenti");
  } else if (failures.count > 0 && !failures.diskFull) {
    log("scan " + root.string() + ": " + std::to_string(failures.count) + " file gagal dicatat, terakhir " +
        failures.last);
  }
  if (failures.diskFull) {
    // Said when the disk filled up; the scan runs again once the files kept are written.
    GroupMutexLock lock(scheduleLock_);
    if (std::find(rescanRoots_.begin(), rescanRoots_.end(), root) == rescanRoots_.end()) rescanRoots_.push_back(root);
  } else if (!failures.diskGone && failures.unwritten > 0) {
    log("scan " + root.string() + ": " + std::to_string(failures.unwritten) +
        " file belum tertulis ke katalog karena galat disk, dicoba lagi nanti");
  }
  return changed;
}

std::vector<Indexer::Queued> Indexer::walkForScan(const fs::path& root, const VolumeInfo& vol, Failures& failures,
                                                  bool& changed) {
  const std::string rootRel = vol.relativePath(root);
  const Signatures signatures = signaturesOf(vol);
  std::unordered_set<std::string> seen;
  std::vector<Queued> todo;
  std::vector<Catalog::OtherFile> batch;
  size_t others = 0;
  const bool allFiles = indexAllFiles();
  // The thumbs folder as the scan began: a kill between an item's row and
  // its pictures leaves a row that is current and lacks them.
  const PictureFiles pictures = pictureFiles();
  auto flush = [&] {
    if (batch.empty()) return;
    try {
      catalog_->items().upsertOthers(vol.uuid(), batch);
    } catch (const std::exception& e) {
      if (const auto* error = dynamic_cast<const Catalog::CatalogError*>(&e);
          error && error->cause() == Catalog::CatalogError::Cause::full)
        noteNoRoom();
      // Without rows these files are recorded by the next scan.
      failures.add(static_cast<int64_t>(batch.size()),
                   fs::path(batch.back().rel).filename().string() + ": " + e.what());
    }
    changed = true;
    batch.clear();
  };
  auto record = [&](const fs::path& file, const TreeEntry& entry) {
    std::string rel = relativeBelow(rootRel, root, file);
    if (isMediaFile(file)) {
      seen.insert(rel);
      // Recorded unreadable at this size and time: not tried again, and not gone either.
      auto tryable = [&] { return !unreadable_->recorded(file, {entry.size, entry.mtime}); };
      CatalogRecords::ItemSignature row;
      switch (staleness(signatures, rel, entry, &row)) {
        case Staleness::stale:
          if (tryable()) todo.push_back({file, {}});
          break;
        case Staleness::current:
          if (MissingPictures missing = missingPictures(pictures, row, isVideoFile(file)); missing.any() && tryable())
            todo.push_back({file, missing});
          break;
        case Staleness::skipped:
          break;
      }
      return;
    }
    if (!allFiles || others >= kOtherFileLimit || isJunk(file)) return;
    if (!entry.described || !entry.regular) return;
    seen.insert(rel);
    batch.push_back({rel, entry.mtime, entry.size});
    if (batch.size() >= kOtherFileBatch) flush();
    ++others;
  };
  // A walk that broke off has not seen everything: nothing is taken for gone then.
  try {
    TreeWalkResult walked = walk(root, record);
    flush();
    changed = markVanished(signatures, root, rootRel, walked, seen) || changed;
  } catch (const std::exception&) {
    flush();  // a walk cut short takes nothing for gone; the next scan walks it again
  }
  return todo;
}

bool Indexer::markVanished(const Signatures& rows, const fs::path& root, const std::string& rootRel,
                           const TreeWalkResult& walked, const std::unordered_set<std::string>& seen) {
  // Rows below a folder the walk could not read are not known to be gone.
  std::vector<std::string> unread;
  for (const auto& folder : walked.unread) {
    if (folder == root) return false;
    unread.push_back(relativeBelow(rootRel, root, folder));
  }
  std::string prefix = rootRel.empty() || rootRel == "/" ? "" : rootRel.back() == '/' ? rootRel : rootRel + "/";
  std::vector<int64_t> vanished;
  for (const auto& [path, row] : rows) {
    if (seen.count(path) > 0 || (!prefix.empty() && path.rfind(prefix, 0) != 0)) continue;
    // Captured by an init-capture: clang 14 cannot capture a structured binding.
    if (std::any_of(unread.begin(), unread.end(),
                    [&path = path](const std::string& u) { return isPathPrefix(u, path); }))
      continue;
    vanished.push_back(row.id);
  }
  // In id order, as the catalog lists them.
  std::sort(vanished.begin(), vanished.end());
  // Only the rows the catalog moved to the trash leave the index; the others
  // are found gone by the next scan.
  const std::vector<int64_t> trashed =
      Catalog::idsWritten(vanished, [&](const std::vector<int64_t>& ids) { catalog_->trash().markTrashed(ids); });
  for (int64_t id : trashed) dropFromIndex(id);
  return !trashed.empty();
}

void Indexer::processQueued(const VolumeInfo& volume, const std::vector<Queued>& todo, Failures& failures) {
  auto jobs = std::make_shared<ScanJobs>(workers(), volume);
  for (size_t next = 0; next < todo.size(); ++next) {
    const Queued& queued = todo[next];
    {
      GroupMutexLock lock(scheduleLock_);
      if (scanCancelled_) break;
    }
    // The files left cannot be read: the scan ends here.
    if (jobs->disk.gone()) {
      MutexLock lock(jobs->lock);
      jobs->diskGone = true;
      break;
    }
    drainPending();
    jobs->permits.acquire();
    // No room for their rows: the files left wait for the retry.
    if (diskFull()) {
      jobs->permits.release();
      std::vector<fs::path> left;
      for (size_t i = next; i < todo.size(); ++i) left.push_back(todo[i].file);
      keepUnwritten(volume, left);
      failures.diskFull = true;
      break;
    }
    {
      MutexLock lock(jobs->lock);
      ++jobs->left;
    }
    pool_.post([weak = weak_from_this(), jobs, volume, queued] {
      if (auto self = weak.lock()) {
        auto start = std::chrono::steady_clock::now();
        std::optional<std::string> failure = self->processFile(queued.file, volume, queued.missing);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // A file that failed because its disk went away, or that waits to be written again, is no failure here.
        const bool diskGone = failure && jobs->disk.gone();
        const bool kept = failure && !diskGone && self->waitsForRetry(queued.file, volume);
        int64_t n;
        {
          MutexLock lock(jobs->lock);
          n = ++jobs->finished;
          if (diskGone) {
            jobs->diskGone = true;
          } else if (kept) {
            ++jobs->unwritten;
          } else if (failure) {
            ++jobs->failed;
            jobs->lastFailure = std::move(*failure);
          }
        }
        self->recordFinished(n, ms);
        if (n % kCatalogChangePeriod == 0) self->notifyCatalogChanged();
      }
      jobs->permits.release();
      {
        MutexLock lock(jobs->lock);
        QUORVIN_DCHECK(jobs->left > 0);
        --jobs->left;
      }
      jobs->changed.notify_all();
    });
  }
  {
    MutexLock lock(jobs->lock);
    jobs->changed.wait(lock.unique(), [&] {
      jobs->lock.assertHeld();  // the wait runs its predicate with the lock held
      return jobs->left == 0;
    });
    QUORVIN_DCHECK(jobs->failed + jobs->unwritten <= jobs->finished);
    if (jobs->failed > 0) failures.add(jobs->failed, jobs->lastFailure);
    failures.diskGone = failures.diskGone || jobs->diskGone;
    failures.unwritten += jobs->unwritten;
  }
  drainPending();
}

void Indexer::recordFinished(int64_t finished, double ms) {
  const int64_t n = workers();
  const double per = n < 2 ? ms : ms / static_cast<double>(n);
  updateProgress([&](Progress& p) {
    // Files finish in any order; the count only grows.
    p.done = std::max(p.done, finished);
    p.msPerFile = p.msPerFile == 0 ? per : 0.1 * per + 0.9 * p.msPerFile;
  });
}

void Indexer::ingest(const std::vector<fs::path>& files) {
  // Made normal before the lock is taken: the lock is held for the set's lookups only.
  std::vector<fs::path> normal;
  normal.reserve(files.size());
  for (const auto& file : files) {
    if (!file.is_absolute()) continue;
    // Most paths are normal already; making one normal costs a string per component.
    const std::string& text = file.native();
    const bool plain = text.find("//") == std::string::npos && text.find("/.") == std::string::npos;
    normal.push_back(plain ? file : file.lexically_normal());
  }
  bool drain;
  {
    GroupMutexLock lock(scheduleLock_);
    for (auto& file : normal) {
      if (pendingSet_.insert(file.native()).second) pending_.push_back(std::move(file));
    }
    QUORVIN_DCHECK(pendingSet_.size() == pending_.size());
    drain = !scanRunning_ && !pending_.empty();
  }
  if (drain) queue_.post([self = shared_from_this()] { self->drainPending(); });
}

void Indexer::drainPending() {
  GroupMutexLock lock(scheduleLock_);
  while (!pending_.empty()) {
    // One read of the mounts per round, taken after every path of the round
    // was handed in; later paths wait for the next round.
    size_t round = pending_.size();
    lock.unlock();
    std::optional<MountTable> mounts;
    try {
      mounts = MountTable::current();
    } catch (const std::exception&) {
      // Without the mounts no path of this round has a volume: the round is dropped.
    }
    std::unordered_set<std::string> volumesWritten;
    lock.lock();
    for (; round > 0 && !pending_.empty(); --round) {
      fs::path file = std::move(pending_.front());
      pending_.pop_front();
      [[maybe_unused]] const size_t erased = pendingSet_.erase(file.native());
      QUORVIN_DCHECK(erased == 1 && pendingSet_.size() == pending_.size());
      lock.unlock();
      try {
        // Without the mounts no path has a volume.
        if (mounts) handlePending(file, *mounts, volumesWritten);
      } catch (const std::exception&) {
        // This path is passed over; the others go on.
      }
      lock.lock();
    }
  }
}

void Indexer::handlePending(const fs::path& given, const MountTable& mounts,
                            std::unordered_set<std::string>& volumesWritten) {
  if (!given.has_filename()) return;
  // The folder resolved, the name itself left as it is: a link is not followed.
  const fs::path file = fs::path(VolumeInfo::resolvedPath(given.parent_path())) / given.filename();
  auto volume = VolumeInfo::forPath(file, mounts);
  if (!volume || isExcluded(file)) return;
  const bool media = isMediaFile(file);
  const bool recorded = media || (indexAllFiles() && !isJunk(file));

  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return;
    // The path's own row, and the rows below it when it was a folder.
    std::vector<int64_t> gone;
    try {
      const std::string rel = volume->relativePath(file);
      if (recorded) {
        if (auto row = catalog_->items().itemSignature(volume->uuid(), rel)) gone.push_back(row->id);
      }
      std::vector<int64_t> below = catalog_->items().liveIDsBelow(volume->uuid(), rel);
      gone.insert(gone.end(), below.begin(), below.end());
    } catch (const std::exception&) {
      // The rows stay live, and in the index, until the path is seen gone again.
    }
    const std::vector<int64_t> trashed =
        Catalog::idsWritten(gone, [&](const std::vector<int64_t>& ids) { catalog_->trash().markTrashed(ids); });
    for (int64_t id : trashed) dropFromIndex(id);
    if (recorded || !trashed.empty()) notifyCatalogChanged();
    return;
  }
  if (!recorded) return;
  // Folders, links, pipes and devices are passed over.
  if (!S_ISREG(st.st_mode)) return;
  // A file handed in from a volume no scan has seen yet needs its volume row
  // before its own.
  if (volumesWritten.count(volume->uuid()) == 0) {
    try {
      catalog_->trash().upsertVolume(volume->uuid(), volume->name(), volume->mountPath().string());
      volumesWritten.insert(volume->uuid());
    } catch (const std::exception&) {
      // Left unmarked, so the volume's next path tries the row again.
    }
  }
  if (media) {
    processFile(file, *volume, MissingPictures{});
  } else {
    try {
      catalog_->items().upsertOthers(
          volume->uuid(), {{volume->relativePath(file), modificationTime(st), static_cast<int64_t>(st.st_size)}});
    } catch (const std::exception&) {
      // Without its row the file is recorded by the next scan of its folder.
    }
  }
  notifyCatalogChanged();
}

}  // namespace quorvin

// The engine's volume cache, watched folders, vanished files, trash and
// exclusions.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <set>

#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Trash.h"
#include "indexer/VolumeInfo.h"
#include "indexer/Watchers.h"
#include "platform/MountTable.h"
#include "search/Engine.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr double kWatchLatency = 0.5;

// Where an item's file is on a volume mounted at `mount`; on the volume
// mounted at "/" the relative path is the whole path.
fs::path fileOn(const std::string& mount, const std::string& relativePath) {
  return VolumeInfo("", "", mount).absolutePath(relativePath);
}

enum class FileState { present, missing, unknown };

// lstat of the path: only "no such file" counts as missing.
FileState fileState(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return FileState::present;
  return errno == ENOENT ? FileState::missing : FileState::unknown;
}

double currentTime() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<const Engine::VolumeMap> Engine::volumeCache() const {
  MutexLock lock(volumeLock_);
  return volumeCache_;
}

std::map<std::string, std::string> Engine::verifiedMounts(const VolumeMap& cache) {
  std::map<std::string, std::string> verified;
  auto table = MountTable::current();
  if (!table) return verified;
  for (const auto& [uuid, volume] : cache) {
    if (!volume.mountPath) continue;
    auto holder = VolumeInfo::forPath(*volume.mountPath, *table);
    if (holder && holder->uuid() == uuid && holder->mountPath().string() == *volume.mountPath) {
      verified.emplace(uuid, *volume.mountPath);
    }
  }
  return verified;
}

std::vector<Catalog::Volume> Engine::sortedByName(const VolumeMap& cache) {
  std::vector<Catalog::Volume> list;
  list.reserve(cache.size());
  for (const auto& entry : cache) list.push_back(entry.second);
  std::stable_sort(list.begin(), list.end(),
                   [](const Catalog::Volume& a, const Catalog::Volume& b) { return a.name < b.name; });
  return list;
}

void Engine::refreshVolumes() {
  MutexLock serial(refreshLock_);
  std::map<std::string, std::string> mounted;
  std::set<std::string> inUse;  // volumes a scan or a watcher is about to write to
  if (auto table = MountTable::current()) {
    for (const auto& volume : VolumeInfo::mounted(*table)) mounted.emplace(volume.uuid(), volume.mountPath().string());
    inUse = indexer_->scanVolumes(*table);
  }
  {
    MutexLock lock(watchLock_);
    for (const auto& entry : watchedVolumes_) inUse.insert(entry.second);
  }
  std::vector<Catalog::Volume> rows;
  try {
    rows = catalog_->trash().volumes();
  } catch (const Catalog::CatalogError&) {
    // No volumes this time.
  }
  auto cache = std::make_shared<VolumeMap>();
  for (auto& volume : rows) {
    auto at = mounted.find(volume.uuid);
    volume.mountPath = at == mounted.end() ? std::nullopt : std::optional<std::string>(at->second);
    if (volume.mountPath || volume.itemCount > 0 || volume.uuid.rfind("gdrive:", 0) == 0 ||
        inUse.contains(volume.uuid)) {
      std::string uuid = volume.uuid;
      cache->emplace(std::move(uuid), std::move(volume));
      continue;
    }
    try {
      catalog_->trash().deleteVolume(volume.uuid);
    } catch (const Catalog::CatalogError&) {
      // Tried again at the next refresh.
    }
  }
  MutexLock lock(volumeLock_);
  volumeCache_ = std::move(cache);
}

void Engine::refreshVolumesSoon() {
  if (refreshAsked_.exchange(true)) return;
  refreshWork_.post([this] {
    // Cleared before the refresh reads anything: a change from now on asks for another.
    refreshAsked_.store(false);
    refreshVolumes();
  });
}

std::vector<Catalog::Volume> Engine::volumes() const { return sortedByName(*volumeCache()); }

void Engine::watch(const fs::path& folder) {
  indexer_->scan(folder);
  watchWork_.post([this, folder] { startWatching(folder); });
}

void Engine::startWatching(const fs::path& folder) {
  const std::string key = folder.string();
  bool known;
  bool watching;
  {
    MutexLock lock(watchLock_);
    auto found = folderWatchers_.find(key);
    known = found != folderWatchers_.end();
    watching = known && found->second->watching();
  }
  if (watching) {
    refreshVolumes();
    return;
  }
  // Built without the lock: the walk of a large tree takes seconds, and only
  // this thread adds watchers.
  // The indexer, not the engine, is held weakly: a batch must never be
  // what releases the engine, whose end stops this very watcher.
  std::weak_ptr<Indexer> indexer = indexer_;
  auto handler = [indexer](const std::vector<fs::path>& files) {
    if (auto alive = indexer.lock()) alive->ingest(files);
  };
  const std::vector<fs::path> ignored{catalog_->path().parent_path()};
  auto watcher = std::make_unique<FolderWatcher>(folder, kWatchLatency, handler, ignored);
  const std::optional<VolumeInfo> volume = VolumeInfo::forPath(folder);
  std::unique_ptr<FolderWatcher> retired;  // a dead watcher, ended after the lock is released
  {
    MutexLock lock(watchLock_);
    if (volume && (!known || watcher->watching())) watchedVolumes_[key] = volume->uuid();
    auto found = folderWatchers_.find(key);
    if (found == folderWatchers_.end()) {
      folderWatchers_.emplace(key, std::move(watcher));
    } else {
      retired = std::exchange(found->second, std::move(watcher));
    }
  }
  refreshVolumes();
}

void Engine::unwatch(const fs::path& folder) {
  std::promise<void> done;
  watchWork_.post([this, &folder, &done] {
    std::unique_ptr<FolderWatcher> dropped;
    {
      MutexLock lock(watchLock_);
      auto found = folderWatchers_.find(folder.string());
      if (found != folderWatchers_.end()) {
        dropped = std::move(found->second);
        folderWatchers_.erase(found);
        watchedVolumes_.erase(folder.string());
      }
    }
    // The watcher has ended (outside the lock) before the caller goes on.
    dropped.reset();
    done.set_value();
  });
  done.get_future().wait();
}

void Engine::markOffline(const fs::path& mountPoint) {
  const std::string mount = withoutTrailingSlashes(mountPoint.string());
  for (const auto& [uuid, volume] : *volumeCache()) {
    if (!volume.mountPath || withoutTrailingSlashes(*volume.mountPath) != mount) continue;
    try {
      catalog_->trash().setVolumeOffline(uuid);
    } catch (const Catalog::CatalogError&) {
      // The next refresh shows it offline all the same.
    }
    break;
  }
  // The watchers below it wait for it to come back.
  refreshVolumes();
}

Engine::PruneCounts Engine::pruneMissing() {
  PruneCounts counts;
  auto cache = volumeCache();
  const auto before = verifiedMounts(*cache);
  std::map<std::string, std::vector<int64_t>> missingByVolume;
  for (const auto& [uuid, mount] : before) {
    std::vector<Catalog::ItemPath> rows;
    try {
      rows = catalog_->items().itemPaths(uuid);
    } catch (const Catalog::CatalogError&) {
      // Nothing to check on this volume this time.
    }
    std::vector<int64_t> missing;
    for (const auto& row : rows) {
      struct stat st {};
      if (fileState(fileOn(mount, row.path), st) == FileState::missing) missing.push_back(row.id);
    }
    counts.checked += static_cast<int64_t>(rows.size());
    const auto lost = static_cast<int64_t>(missing.size());
    if (!isMassDisappearance(lost, static_cast<int64_t>(rows.size()))) {
      missingByVolume.emplace(uuid, std::move(missing));
    }
  }
  // Files of a disk unmounted while they were checked look missing: only a
  // volume still mounted where it was is trusted.
  const auto after = verifiedMounts(*cache);
  std::vector<int64_t> accepted;
  for (const auto& [uuid, ids] : missingByVolume) {
    auto now = after.find(uuid);
    if (now == after.end() || now->second != before.at(uuid)) continue;
    accepted.insert(accepted.end(), ids.begin(), ids.end());
  }
  // Only what the catalog moved to the trash leaves the index; the rest is
  // found missing again at the next prune.
  const std::vector<int64_t> trashed =
      Catalog::idsWritten(accepted, [&](const std::vector<int64_t>& ids) { catalog_->trash().markTrashed(ids); });
  if (!trashed.empty()) index_->remove(trashed);
  purgeTrash();
  counts.removed = static_cast<int64_t>(trashed.size());
  return counts;
}

namespace {

enum class Verdict { keep, restore, purge };

// What becomes of one trashed item.
struct TrashDecision {
  const Catalog::TrashedItem* item;
  Verdict verdict;
  bool byFile;  // decided by looking at the volume, not by age
};

// Mount paths by volume id.
using Mounts = std::map<std::string, std::string>;

// Purged once it has been in the trash longer than kTrashKeepSeconds, else kept.
TrashDecision byAge(const Catalog::TrashedItem& item, double now) {
  return {&item, now - item.trashedAt > Engine::kTrashKeepSeconds ? Verdict::purge : Verdict::keep, false};
}

// The decision from the item's place on its volume, mounted at `mount`: an
// unchanged file is restored and a changed one purged; a missing file is
// kept while the volume's trash holds it and purged when it does not. The
// places of the trash are read once, at the first missing file.
TrashDecision byFile(const Catalog::TrashedItem& item, const std::string& mount, double now,
                     std::optional<TrashIndex::Places>& places) {
  struct stat st {};
  switch (fileState(fileOn(mount, item.path), st)) {
    case FileState::present: {
      bool same = std::fabs(static_cast<double>(st.st_mtim.tv_sec) - item.mtime) < 1.0 &&
                  static_cast<int64_t>(st.st_size) == item.size;
      return {&item, same ? Verdict::restore : Verdict::purge, true};
    }
    case FileState::missing: {
      if (!places) places = TrashIndex::Places::current();
      std::optional<bool> held = TrashIndex::holds(mount, item.name, item.size, *places);
      if (held) return {&item, *held ? Verdict::keep : Verdict::purge, true};
      return byAge(item, now);
    }
    case FileState::unknown:
      break;
  }
  return byAge(item, now);
}

// The decision of each trashed item: by its file on a volume in `mounts`,
// by age on any other.
std::vector<TrashDecision> trashDecisions(const std::vector<Catalog::TrashedItem>& inTrash, const Mounts& mounts,
                                          double now) {
  std::vector<TrashDecision> decisions;
  decisions.reserve(inTrash.size());
  std::optional<TrashIndex::Places> places;
  for (const auto& item : inTrash) {
    auto mount = mounts.find(item.volumeUUID);
    decisions.push_back(mount == mounts.end() ? byAge(item, now) : byFile(item, mount->second, now, places));
  }
  return decisions;
}

struct TrashVerdicts {
  std::vector<int64_t> restored;
  std::vector<int64_t> purged;
};

// The ids to restore and to purge. A decision by a file whose volume is no
// longer mounted where it was (`after` against `before`) is made by age.
TrashVerdicts trashVerdicts(std::vector<TrashDecision>& decisions, const Mounts& before, const Mounts& after,
                            double now) {
  TrashVerdicts verdicts;
  for (auto& decision : decisions) {
    if (decision.byFile) {
      auto still = after.find(decision.item->volumeUUID);
      if (still == after.end() || still->second != before.at(decision.item->volumeUUID)) {
        decision = byAge(*decision.item, now);
      }
    }
    if (decision.verdict == Verdict::restore) verdicts.restored.push_back(decision.item->id);
    if (decision.verdict == Verdict::purge) verdicts.purged.push_back(decision.item->id);
  }
  return verdicts;
}

// Takes the items out of the trash and gives their frames back to the index;
// how many came back.
int64_t restoreItems(Catalog& catalog, SearchIndex& index, const std::vector<int64_t>& ids) {
  int64_t back = 0;
  for (int64_t id : ids) {
    try {
      // Another purge that overlaps this one may have brought it back and
      // given the index its rows already.
      if (!catalog.trash().restore(id)) continue;
    } catch (const Catalog::CatalogError&) {
      continue;  // still in the trash: restored at the next check
    }
    ++back;
    std::vector<Catalog::Frame> frames;
    try {
      frames = catalog.items().frames(id);
    } catch (const Catalog::CatalogError&) {
      // Searchable again after the next index load.
    }
    index.append(id, frames);
  }
  return back;
}

}  // namespace

Engine::PurgeCounts Engine::purgeTrash() {
  std::vector<Catalog::TrashedItem> inTrash;
  try {
    inTrash = catalog_->trash().trashedItems();
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  if (inTrash.empty()) return {};

  const double now = currentTime();
  auto cache = volumeCache();
  const Mounts mounts = verifiedMounts(*cache);
  std::vector<TrashDecision> decisions = trashDecisions(inTrash, mounts, now);
  // What was seen on a volume unmounted meanwhile says nothing about it.
  const TrashVerdicts verdicts = trashVerdicts(decisions, mounts, verifiedMounts(*cache), now);
  return {restoreItems(*catalog_, *index_, verdicts.restored), deleteWithThumbnails(verdicts.purged)};
}

std::vector<Engine::Result> Engine::trashed(int64_t limit) {
  std::vector<Catalog::TrashedItem> inTrash;
  try {
    inTrash = catalog_->trash().trashedItems();
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  if (inTrash.size() > static_cast<size_t>(clampedLimit(limit)))
    inTrash.resize(static_cast<size_t>(clampedLimit(limit)));
  std::vector<int64_t> ids;
  ids.reserve(inTrash.size());
  for (const auto& item : inTrash) ids.push_back(item.id);
  std::unordered_map<int64_t, Catalog::Item> byID;
  try {
    for (auto& item : catalog_->items().items(ids, true)) byID.emplace(item.id, std::move(item));
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  auto cache = volumeCache();
  std::vector<Result> results;
  results.reserve(inTrash.size());
  for (const auto& entry : inTrash) {
    auto item = byID.find(entry.id);
    if (item == byID.end()) continue;
    Result result;
    result.item = item->second;
    result.ts = -1;
    if (auto volume = cache->find(item->second.volumeUUID); volume != cache->end()) result.volume = volume->second;
    results.push_back(std::move(result));
  }
  return results;
}

std::unordered_map<int64_t, double> Engine::trashedDates() {
  std::unordered_map<int64_t, double> dates;
  try {
    for (const auto& item : catalog_->trash().trashedItems()) dates.emplace(item.id, item.trashedAt);
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  return dates;
}

int64_t Engine::emptyTrash() {
  std::vector<int64_t> ids;
  try {
    for (const auto& item : catalog_->trash().trashedItems()) ids.push_back(item.id);
  } catch (const Catalog::CatalogError&) {
    return 0;
  }
  // Rows the catalog could not delete stay in the trash, with their thumbnails.
  return deleteWithThumbnails(ids);
}

int64_t Engine::deleteWithThumbnails(const std::vector<int64_t>& ids) {
  const std::vector<int64_t> deleted =
      Catalog::idsWritten(ids, [&](const std::vector<int64_t>& part) { catalog_->items().deleteItems(part); });
  if (!deleted.empty()) indexer_->removeThumbnails(deleted);
  return static_cast<int64_t>(deleted.size());
}

void Engine::forgetVolume(const std::string& uuid) {
  std::vector<int64_t> ids = catalog_->trash().deleteVolume(uuid);
  index_->remove(ids);
  indexer_->removeThumbnails(ids);
  refreshVolumes();
}

void Engine::exclude(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  indexer_->appendExcludedPath((ec ? folder : absolute).lexically_normal().string());
  if (auto volume = VolumeInfo::forPath(folder)) {
    std::vector<int64_t> ids = catalog_->items().deleteItems(volume->uuid(), volume->relativePath(folder));
    index_->remove(ids);
    indexer_->removeThumbnails(ids);
  }
  refreshVolumes();
}

}  // namespace quorvin

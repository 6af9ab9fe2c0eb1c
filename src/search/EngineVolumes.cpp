// The engine's volume cache, watched folders and exclusions.
#include "search/EngineVolumes.h"

#include <algorithm>
#include <future>
#include <set>

#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "indexer/Watchers.h"
#include "platform/MountTable.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr double kWatchLatency = 0.5;

}  // namespace

std::vector<Catalog::Volume> Engine::Volumes::sortedByName(const VolumeMap& cache) {
  std::vector<Catalog::Volume> list;
  list.reserve(cache.size());
  for (const auto& entry : cache) list.push_back(entry.second);
  std::stable_sort(list.begin(), list.end(),
                   [](const Catalog::Volume& a, const Catalog::Volume& b) { return a.name < b.name; });
  return list;
}

void Engine::Volumes::refreshVolumes() {
  MutexLock serial(engine_.refreshLock_);
  std::map<std::string, std::string> mounted;
  std::set<std::string> inUse;  // volumes a scan or a watcher is about to write to
  if (auto table = MountTable::current()) {
    for (const auto& volume : VolumeInfo::mounted(*table)) mounted.emplace(volume.uuid(), volume.mountPath().string());
    inUse = engine_.indexer_->scanVolumes(*table);
  }
  {
    MutexLock lock(engine_.watchLock_);
    for (const auto& entry : engine_.watchedVolumes_) inUse.insert(entry.second);
  }
  std::vector<Catalog::Volume> rows;
  try {
    rows = engine_.catalog_->trash().volumes();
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
      engine_.catalog_->trash().deleteVolume(volume.uuid);
    } catch (const Catalog::CatalogError&) {
      // Tried again at the next refresh.
    }
  }
  MutexLock lock(engine_.volumeLock_);
  engine_.volumeCache_ = std::move(cache);
}

void Engine::Volumes::refreshVolumesSoon() {
  if (engine_.refreshAsked_.exchange(true)) return;
  engine_.refreshWork_.post([this] {
    // Cleared before the refresh reads anything: a change from now on asks for another.
    engine_.refreshAsked_.store(false);
    refreshVolumes();
  });
}

std::vector<Catalog::Volume> Engine::Volumes::volumes() const { return sortedByName(*engine_.volumeCache()); }

void Engine::Volumes::watch(const fs::path& folder) {
  engine_.indexer_->scan(folder);
  engine_.watchWork_.post([this, folder] { startWatching(folder); });
}

void Engine::Volumes::startWatching(const fs::path& folder) {
  const std::string key = folder.string();
  bool known;
  bool watching;
  {
    MutexLock lock(engine_.watchLock_);
    auto found = engine_.folderWatchers_.find(key);
    known = found != engine_.folderWatchers_.end();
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
  std::weak_ptr<Indexer> indexer = engine_.indexer_;
  auto handler = [indexer](const std::vector<fs::path>& files) {
    if (auto alive = indexer.lock()) alive->ingest(files);
  };
  const std::vector<fs::path> ignored{engine_.catalog_->path().parent_path()};
  auto watcher = std::make_unique<FolderWatcher>(folder, kWatchLatency, handler, ignored);
  const std::optional<VolumeInfo> volume = VolumeInfo::forPath(folder);
  std::unique_ptr<FolderWatcher> retired;  // a dead watcher, ended after the lock is released
  {
    MutexLock lock(engine_.watchLock_);
    if (volume && (!known || watcher->watching())) engine_.watchedVolumes_[key] = volume->uuid();
    auto found = engine_.folderWatchers_.find(key);
    if (found == engine_.folderWatchers_.end()) {
      engine_.folderWatchers_.emplace(key, std::move(watcher));
    } else {
      retired = std::exchange(found->second, std::move(watcher));
    }
  }
  refreshVolumes();
}

void Engine::Volumes::unwatch(const fs::path& folder) {
  std::promise<void> done;
  engine_.watchWork_.post([this, &folder, &done] {
    std::unique_ptr<FolderWatcher> dropped;
    {
      MutexLock lock(engine_.watchLock_);
      auto found = engine_.folderWatchers_.find(folder.string());
      if (found != engine_.folderWatchers_.end()) {
        dropped = std::move(found->second);
        engine_.folderWatchers_.erase(found);
        engine_.watchedVolumes_.erase(folder.string());
      }
    }
    // The watcher has ended (outside the lock) before the caller goes on.
    dropped.reset();
    done.set_value();
  });
  done.get_future().wait();
}

void Engine::Volumes::markOffline(const fs::path& mountPoint) {
  const std::string mount = withoutTrailingSlashes(mountPoint.string());
  for (const auto& [uuid, volume] : *engine_.volumeCache()) {
    if (!volume.mountPath || withoutTrailingSlashes(*volume.mountPath) != mount) continue;
    try {
      engine_.catalog_->trash().setVolumeOffline(uuid);
    } catch (const Catalog::CatalogError&) {
      // The next refresh shows it offline all the same.
    }
    break;
  }
  // The watchers below it wait for it to come back.
  refreshVolumes();
}

void Engine::Volumes::forgetVolume(const std::string& uuid) {
  std::vector<int64_t> ids = engine_.catalog_->trash().deleteVolume(uuid);
  engine_.index_->remove(ids);
  engine_.indexer_->removeThumbnails(ids);
  refreshVolumes();
}

void Engine::Volumes::exclude(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  engine_.indexer_->appendExcludedPath((ec ? folder : absolute).lexically_normal().string());
  if (auto volume = VolumeInfo::forPath(folder)) {
    std::vector<int64_t> ids = engine_.catalog_->items().deleteItems(volume->uuid(), volume->relativePath(folder));
    engine_.index_->remove(ids);
    engine_.indexer_->removeThumbnails(ids);
  }
  refreshVolumes();
}

}  // namespace quorvin

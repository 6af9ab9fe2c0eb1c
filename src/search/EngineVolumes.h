#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "search/Engine.h"

namespace quorvin {

// The engine's known volumes and watched folders: the volume cache and its
// refresh, the folder watchers, forgetting a volume and excluding a folder.
// A view of its engine, reached as engine.volumes(); any thread. Catalog
// errors are swallowed except where an operation says it throws.
// Lock: the engine's refreshLock_ a whole refresh (first), watchLock_ the watchers, volumeLock_ the cache pointer.
class Engine::Volumes : Part {
 public:
  using Part::Part;

  // Rebuilds the volume cache from the catalog and the mount table, and
  // deletes the volumes that are not mounted, hold no live item, are not
  // remote, hold no watched folder and have no scan queued or running.
  void refreshVolumes();
  // The same on the engine's own thread, returning at once; a call while a
  // refresh waits to begin joins that one, so a burst of catalog changes
  // costs one refresh, and the last change is always followed by one.
  void refreshVolumesSoon();
  // The cached volumes by name; a mount path is where the volume is mounted now.
  std::vector<Catalog::Volume> volumes() const;
  // Queues a scan of the folder and keeps watching it for changes; a
  // watcher of the folder that no longer watches it is replaced. Returns at
  // once: the watcher (a walk of the whole tree) is built on the engine's
  // own thread, in the order the folders were given.
  void watch(const std::filesystem::path& folder);
  // Stops watching the folder, after the watchers asked for before; blocks until then.
  void unwatch(const std::filesystem::path& folder);
  // A volume was unmounted: it goes offline. The watchers below it stay, to
  // watch again when it comes back.
  void markOffline(const std::filesystem::path& mountPoint);
  // Removes a volume with all its items. Throws Catalog::CatalogError.
  void forgetVolume(const std::string& uuid);
  // Excludes a folder from indexing and deletes its items. Throws
  // Catalog::CatalogError; the path stays excluded then.
  void exclude(const std::filesystem::path& folder);

 private:
  // Builds the folder's watcher unless one watches it already, then refreshes
  // the volumes; on the engine's watchWork_.
  void startWatching(const std::filesystem::path& folder);
  // Sorted by name, stable, case-sensitive.
  static std::vector<Catalog::Volume> sortedByName(const VolumeMap& cache);
};

}  // namespace quorvin

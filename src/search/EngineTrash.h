#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/Engine.h"

namespace quorvin {

// The engine's trash: files vanished from the mounted volumes go there, come
// back when found again unchanged and are purged otherwise. A view of its
// engine, reached as engine.trash(); any thread. Catalog errors are
// swallowed.
// Lock: none of its own; the volume cache is read through the engine's volumeLock_.
class Engine::Trash : Part {
 public:
  using Part::Part;

  struct PruneCounts {
    int64_t checked = 0;
    int64_t removed = 0;
    bool operator==(const PruneCounts&) const = default;
  };

  struct PurgeCounts {
    int64_t restored = 0;
    int64_t purged = 0;
    bool operator==(const PurgeCounts&) const = default;
  };

  // A trashed item whose volume cannot be checked is purged this long after
  // it went.
  static constexpr double kTrashKeepSeconds = 2'592'000;
  // One prune leaves a volume's missing files alone when there are more than
  // this many and they are more than half of its files.
  static constexpr int64_t kMassDisappearance = 200;
  // True when `lost` of a volume's `held` files are such a mass.
  static bool isMassDisappearance(int64_t lost, int64_t held) { return lost > kMassDisappearance && 2 * lost > held; }

  // Moves vanished files of the mounted volumes to the trash, then purges it.
  // A volume whose mount point no longer holds it is not checked.
  PruneCounts pruneMissing();
  // Restores trashed files found again unchanged; purges the ones replaced,
  // gone for good, or trashed longer than kTrashKeepSeconds on a volume that
  // cannot be checked.
  PurgeCounts purgeTrash();
  // The trash, most recently trashed first, at most `limit` (clamped).
  std::vector<Result> trashed(int64_t limit);
  // When each item in the trash was put there.
  std::unordered_map<int64_t, double> trashedDates();
  // Deletes everything in the trash now; returns how many items it deleted.
  int64_t emptyTrash();

 private:
  // The mount path of every volume of the cache whose mount point, by the
  // mount table read now, still holds that volume.
  static std::map<std::string, std::string> verifiedMounts(const VolumeMap& cache);
  // Deletes the items and the thumbnails of those the catalog deleted; how many.
  int64_t deleteWithThumbnails(const std::vector<int64_t>& ids);
};

}  // namespace quorvin

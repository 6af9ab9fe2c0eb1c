// The engine's trash: vanished files, their return and the purge.
#include "search/EngineTrash.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/Trash.h"
#include "indexer/VolumeInfo.h"
#include "platform/MountTable.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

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

std::map<std::string, std::string> Engine::Trash::verifiedMounts(const VolumeMap& cache) {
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

Engine::Trash::PruneCounts Engine::Trash::pruneMissing() {
  PruneCounts counts;
  auto cache = engine_.volumeCache();
  const auto before = verifiedMounts(*cache);
  std::map<std::string, std::vector<int64_t>> missingByVolume;
  for (const auto& [uuid, mount] : before) {
    std::vector<Catalog::ItemPath> rows;
    try {
      rows = engine_.catalog_->items().itemPaths(uuid);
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
  const std::vector<int64_t> trashed = Catalog::idsWritten(
      accepted, [&](const std::vector<int64_t>& ids) { engine_.catalog_->trash().markTrashed(ids); });
  if (!trashed.empty()) engine_.index_->remove(trashed);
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
  return {&item, now - item.trashedAt > Engine::Trash::kTrashKeepSeconds ? Verdict::purge : Verdict::keep, false};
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

Engine::Trash::PurgeCounts Engine::Trash::purgeTrash() {
  std::vector<Catalog::TrashedItem> inTrash;
  try {
    inTrash = engine_.catalog_->trash().trashedItems();
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  if (inTrash.empty()) return {};

  const double now = currentTime();
  auto cache = engine_.volumeCache();
  const Mounts mounts = verifiedMounts(*cache);
  std::vector<TrashDecision> decisions = trashDecisions(inTrash, mounts, now);
  // What was seen on a volume unmounted meanwhile says nothing about it.
  const TrashVerdicts verdicts = trashVerdicts(decisions, mounts, verifiedMounts(*cache), now);
  return {restoreItems(*engine_.catalog_, *engine_.index_, verdicts.restored), deleteWithThumbnails(verdicts.purged)};
}

std::vector<Engine::Result> Engine::Trash::trashed(int64_t limit) {
  std::vector<Catalog::TrashedItem> inTrash;
  try {
    inTrash = engine_.catalog_->trash().trashedItems();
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
    for (auto& item : engine_.catalog_->items().items(ids, true)) byID.emplace(item.id, std::move(item));
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  auto cache = engine_.volumeCache();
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

std::unordered_map<int64_t, double> Engine::Trash::trashedDates() {
  std::unordered_map<int64_t, double> dates;
  try {
    for (const auto& item : engine_.catalog_->trash().trashedItems()) dates.emplace(item.id, item.trashedAt);
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  return dates;
}

int64_t Engine::Trash::emptyTrash() {
  std::vector<int64_t> ids;
  try {
    for (const auto& item : engine_.catalog_->trash().trashedItems()) ids.push_back(item.id);
  } catch (const Catalog::CatalogError&) {
    return 0;
  }
  // Rows the catalog could not delete stay in the trash, with their thumbnails.
  return deleteWithThumbnails(ids);
}

int64_t Engine::Trash::deleteWithThumbnails(const std::vector<int64_t>& ids) {
  const std::vector<int64_t> deleted =
      Catalog::idsWritten(ids, [&](const std::vector<int64_t>& part) { engine_.catalog_->items().deleteItems(part); });
  if (!deleted.empty()) engine_.indexer_->removeThumbnails(deleted);
  return static_cast<int64_t>(deleted.size());
}
}  // namespace quorvin

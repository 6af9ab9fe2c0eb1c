// Search results and their copies, listings without a query, and items that
// look like a picture or like another item.
#include <unordered_map>
#include <unordered_set>

#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"
#include "indexer/VolumeInfo.h"
#include "platform/HashCombine.h"
#include "search/Engine.h"

namespace quorvin {

namespace fs = std::filesystem;

// Builds results from catalog items and index hits, and answers listings by id, by filters and by
// likeness. A result joins an item with its volume, taken from one volume cache per call, and a
// time position. The similar overloads for a picture and for an item both end in the one that
// takes a vector, which searches the index, reads the hits' items and hashes, then folds copies
// while it fills the list.
bool Engine::Result::isOnline() const { return volume && volume->mountPath; }

std::optional<fs::path> Engine::Result::filePath() const {
  // This check covers both optionals dereferenced below: the volume may be unknown, or known but
  // not mounted.
  if (!isOnline()) return std::nullopt;
  return VolumeInfo("", "", *volume->mountPath).absolutePath(item.relativePath);
}

// True when the hash already has a result, whose copy count then grows by one; the caller must
// drop the hit in that case. On false nothing has changed and the caller appends the result
// itself.
bool Engine::CopyTable::foldCopy(const std::string& hash) {
  if (!isReal(hash)) return false;
  auto found = positions_.find(hash);
  if (found == positions_.end()) return false;
  ++results_[found->second].copies;
  return true;
}

void Engine::CopyTable::append(Result result, const std::string& hash) {
  // Recorded before the push, so that the size is the index the result is about to get: with two
  // results in the list, the third is filed under 2. An index also stays valid when the vector
  // reallocates.
  if (isReal(hash)) positions_.emplace(hash, results_.size());
  results_.push_back(std::move(result));
}

std::optional<Catalog::Volume> Engine::volumeIn(const VolumeMap& cache, const std::string& uuid) {
  auto found = cache.find(uuid);
  if (found == cache.end()) return std::nullopt;
  return found->second;
}

double Engine::listingPosition(const Catalog::Item& item) {
  // -1 stands for no position, while a video without frames starts at 0.
  if (item.kind != Catalog::Kind::video) return -1;
  std::vector<Catalog::Frame> frames = this->frames(item);
  return frames.empty() ? 0 : frames.front().ts;
}

const Catalog::Item* Engine::HitItems::item(int64_t id) const {
  auto found = items.find(id);
  return found == items.end() ? nullptr : &found->second;
}

// Hits whose item the catalog does not return have no entry, and item() gives null for them.
// Catalog errors are not caught here.
Engine::HitItems Engine::readHits(const std::vector<SearchIndex::ZHit>& hits) {
  std::vector<int64_t> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.itemID);
  HitItems read;
  for (auto& item : catalog_->items().items(ids, false)) read.items.emplace(item.id, std::move(item));
  read.hashes = catalog_->items().contentHashes(ids);
  return read;
}

std::string Engine::hashIn(const std::unordered_map<int64_t, std::string>& hashes, int64_t id) {
  auto found = hashes.find(id);
  return found == hashes.end() ? std::string() : found->second;
}

Engine::Result Engine::hitResult(const Catalog::Item& item, const SearchIndex::ZHit& hit, const VolumeMap& cache) {
  Result result;
  result.item = item;
  result.score = hit.score;
  result.z = hit.z;
  result.ts = hit.ts;
  result.volume = volumeIn(cache, item.volumeUUID);
  return result;
}

// Unlike hitResult, sets no score or z, and has to look up the position, which reads the frames of
// a video.
Engine::Result Engine::listed(const Catalog::Item& item, const VolumeMap& cache) {
  Result result;
  result.item = item;
  result.ts = listingPosition(item);
  result.volume = volumeIn(cache, item.volumeUUID);
  return result;
}

std::vector<Engine::Result> Engine::results(const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, Catalog::Item> byID;
  try {
    for (auto& item : catalog_->items().items(ids, false)) byID.emplace(item.id, std::move(item));
  } catch (const Catalog::CatalogError&) {
    return {};
  }
  auto cache = volumeCache();
  std::vector<Result> list;
  // Walks the ids rather than the map, to keep the order asked for; ids without an item are
  // skipped.
  for (int64_t id : ids) {
    auto found = byID.find(id);
    if (found != byID.end()) list.push_back(listed(found->second, *cache));
  }
  return list;
}

std::vector<Engine::Result> Engine::browse(const Filters& filters, int64_t limit, Catalog::Order order,
                                           const std::optional<std::unordered_set<int64_t>>& only) {
  limit = clampedLimit(limit);
  std::optional<std::unordered_set<int64_t>> filter = window(filters);
  // Both restrictions hold: an item must be in the window and in `only`.
  if (only) narrow(filter, *only);
  auto cache = volumeCache();
  std::vector<Result> list;
  for (const auto& item : catalog_->reports().newestItems(filters.kind, limit, filters.source, filter, order)) {
    list.push_back(listed(item, *cache));
  }
  return list;
}

std::vector<Engine::Result> Engine::similar(const Image& image, const std::optional<Catalog::Kind>& kind, int64_t limit,
                                            const std::optional<int64_t>& excluding) {
  std::vector<float> vector = imageEncoderRef_->embed(prepareImage(image));
  return similar(vector, kind, limit, excluding);
}

std::vector<Engine::Result> Engine::similar(int64_t toItem, const std::optional<Catalog::Kind>& kind, int64_t limit) {
  std::vector<Catalog::Frame> frames = catalog_->items().frames(toItem);
  if (frames.empty()) return {};
  // The first frame alone stands for the item, which is excluded because its own frame would match
  // it.
  return similar(frames.front().embedding, kind, limit, toItem);
}

std::vector<Engine::Result> Engine::similar(const std::vector<float>& vector, const std::optional<Catalog::Kind>& kind,
                                            int64_t limit, const std::optional<int64_t>& excluding) {
  limit = clampedLimit(limit);
  if (limit == 0) return {};
  // Three times the wanted count, so that trashed items, other kinds and
  // copies can be dropped without a second search.
  std::vector<SearchIndex::ZHit> hits = index_->searchZ(vector, {}, limit * 3);
  // Read for the whole batch, so that the loop below needs no catalog call per hit. With a limit
  // of 20, up to 60 hits are read.
  const HitItems read = readHits(hits);

  // Lets copies of the excluded item be dropped along with it.
  std::string excludedHash;
  if (excluding) {
    try {
      excludedHash = hashIn(catalog_->items().contentHashes({*excluding}), *excluding);
    } catch (const Catalog::CatalogError&) {
      // No hash known for it.
    }
  }

  auto cache = volumeCache();
  std::vector<Result> list;
  CopyTable copies(list);
  std::unordered_set<int64_t> taken;
  for (const auto& hit : hits) {
    const Catalog::Item* item = read.item(hit.itemID);
    // An absent `excluding` equals no id. The check of `taken` must come before foldCopy, or a
    // further hit of a listed item would count as a copy of itself.
    if (item == nullptr || hit.itemID == excluding || taken.count(hit.itemID)) continue;
    if (kind && item->kind != *kind) continue;
    const std::string hash = hashIn(read.hashes, hit.itemID);
    if (CopyTable::isReal(hash) && hash == excludedHash) continue;
    if (copies.foldCopy(hash)) continue;
    taken.insert(hit.itemID);
    copies.append(hitResult(*item, hit, *cache), hash);
    // Copies are counted only up to here: those among later hits are not added.
    if (static_cast<int64_t>(list.size()) >= limit) break;
  }
  return list;
}

}  // namespace quorvin

namespace {

size_t hashOptionalFloat(const std::optional<float>& f) { return f ? quorvin::hashDouble(*f) : 0x2545f491u; }

}  // namespace

// Results that compare equal must hash alike, so a field added here must also take part in the
// comparison.
size_t std::hash<quorvin::Engine::Result>::operator()(const quorvin::Engine::Result& result) const noexcept {
  using quorvin::hashCombine;
  size_t seed = 0;
  hashCombine(seed, std::hash<quorvin::Catalog::Item>{}(result.item));
  hashCombine(seed, hashOptionalFloat(result.score));
  hashCombine(seed, hashOptionalFloat(result.z));
  hashCombine(seed, quorvin::hashDouble(result.ts));
  hashCombine(seed, result.volume ? std::hash<quorvin::Catalog::Volume>{}(*result.volume) : 0x6b43a9b5u);
  hashCombine(seed, std::hash<bool>{}(result.byName));
  hashCombine(seed, std::hash<int64_t>{}(result.copies));
  hashCombine(seed, std::hash<bool>{}(result.byPerson));
  return seed;
}

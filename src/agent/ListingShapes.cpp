/*
 * Shapes search results and catalog counts into the JSON objects of a listing. A list is built
 * from one base object per result, then widened with tags, place, look and remote details looked
 * up by item id. Catalog errors in the lookups and counts made here cost only the values
 * concerned: the keys are left out of a result, or a count reads zero.
 */
#include "agent/ListingShapes.h"

#include <string>
#include <unordered_map>

namespace quorvin::listing {

namespace {

// The lookup's map, or an empty one when the catalog fails.
template <class Map, class Lookup>
Map orEmpty(Lookup lookup) {
  // Only CatalogError is absorbed; any other exception reaches the caller. `Map` is named at the
  // call because it fixes the type of the empty answer.
  try {
    return lookup();
  } catch (const Catalog::CatalogError&) {
    return {};
  }
}

}  // namespace

nlohmann::ordered_json resultObject(const Engine::Result& result) {
  const Catalog::Item& item = result.item;
  auto file = result.fileURL();
  // "file" falls back to the path relative to the volume when the result has no file URL, so the
  // key is present either way.
  nlohmann::ordered_json object = {
      {"i", item.id},
      {"file", file ? file->string() : item.relativePath},
      {"name", item.name},
      {"kind", Catalog::rawValue(item.kind)},
      {"ts", result.ts},
      {"mtime", item.mtime},
      {"copies", result.copies},
      {"dur", item.duration},
      {"online", result.isOnline()},
      {"volume", result.volume ? result.volume->name : std::string()},
      {"device", item.device},
      {"src", item.source},
      {"size", item.size},
  };
  if (result.score) object["score"] = *result.score;
  if (result.z) object["z"] = *result.z;
  if (result.byName) object["by"] = "name";
  // Comes after the name test on purpose: a result found both ways ends up with "person".
  if (result.byPerson) object["by"] = "person";
  return object;
}

nlohmann::ordered_json resultList(Engine& engine, const std::vector<Engine::Result>& results) {
  // Ids are gathered first so that each catalog lookup is made once for the whole list, not once
  // per result.
  std::vector<int64_t> ids;
  ids.reserve(results.size());
  for (const auto& result : results) ids.push_back(result.id());
  Catalog& catalog = engine.catalog();
  using Tags = std::unordered_map<int64_t, std::vector<std::string>>;
  using Texts = std::unordered_map<int64_t, std::string>;
  const Tags tags = orEmpty<Tags>([&] { return catalog.tags(ids); });
  const Texts places = orEmpty<Texts>([&] { return catalog.places(ids); });
  const auto looks = engine.looks();
  const Texts remotes = orEmpty<Texts>([&] { return catalog.remotes(ids); });

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The list keeps the order and length of `results`; an item without an entry in a map simply
  // lacks that key.
  for (const auto& result : results) {
    nlohmann::ordered_json object = resultObject(result);
    const int64_t id = result.id();
    if (auto found = tags.find(id); found != tags.end()) object["tags"] = found->second;
    if (auto found = places.find(id); found != places.end()) object["place"] = found->second;
    if (auto found = looks.find(id); found != looks.end()) object["look"] = rawValue(found->second);
    // The three keys appear together or not at all. The volume's name doubles as the account, and
    // is empty when the result has no volume.
    if (auto found = remotes.find(id); found != remotes.end()) {
      object["remote"] = found->second;
      object["account"] = result.volume ? result.volume->name : std::string();
      object["webLink"] = std::string(kDriveFileView) + found->second + "/view";
    }
    list.push_back(std::move(object));
  }
  return list;
}

// The three lookups fail separately, so a failed media count still leaves the other kinds and the
// trash counted.
nlohmann::ordered_json kindCounts(Catalog& catalog) {
  Catalog::MediaCounts media;
  try {
    media = catalog.counts();
  } catch (const Catalog::CatalogError&) {
    // Zeros.
  }
  using ByKind = std::map<std::string, int64_t>;
  const ByKind byKind = orEmpty<ByKind>([&] { return catalog.countsByKind(); });
  int64_t trash = 0;
  try {
    trash = static_cast<int64_t>(catalog.goneItems().size());
  } catch (const Catalog::CatalogError&) {
    // Zero.
  }
  // A kind without items may have no entry, which reads as 0. "all" covers photos and videos only:
  // 3 photos, 2 videos and 4 others give "all" 5 and "other" 4.
  auto other = byKind.find("other");
  return {
      {"photo", media.photos},
      {"video", media.videos},
      {"all", media.photos + media.videos},
      {"other", other == byKind.end() ? 0 : other->second},
      {"trash", trash},
  };
}

}  // namespace quorvin::listing

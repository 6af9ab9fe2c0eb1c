/*
 * Shapes the engine's results as JSON objects that keep their keys in the order they are set. A
 * listing starts in listingAnswer(), which takes the items from jsonList() and the totals from
 * counts(); jsonList() reads the extras for the whole list first, then has json() build each
 * object and adds to it. Nothing is kept between calls. copyJSON() stands apart and works from an
 * item and volumes that the caller already holds.
 */
#include "http/ResultJSON.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/TrashStore.h"
#include "indexer/VolumeInfo.h"
#include "search/EngineLooks.h"

namespace quorvin {

using ordered_json = nlohmann::ordered_json;

namespace {

// The keys of a listed item: 13 always, "score", "z" and "by", and the extras
// of jsonList ("tags", "place", "look", "remote", "account", "webLink").
constexpr size_t kListedKeys = 22;

}  // namespace

// Goes through text: to_chars without a precision gives the fewest digits that still read back as
// the same float, and reading those as a double drops the digits that widening adds. 0.7f widens
// to 0.699999988079071, but its text is "0.7", which comes back as 0.7.
double shortestDouble(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char text[32];
  auto written = std::to_chars(text, text + sizeof text - 1, value);
  *written.ptr = '\0';
  // from_chars leaves its target alone when it fails, so the widened value set here is the
  // fallback.
  double out = static_cast<double>(value);
  std::from_chars(text, written.ptr, out);
  return out;
}

ordered_json json(const Engine::Result& result, int64_t /*rank*/) {
  const Catalog::Item& item = result.item;
  std::optional<std::filesystem::path> file = result.filePath();
  ordered_json object = ordered_json::object();
  // Room for every key a listing may give it: growing an object copies each
  // entry (its keys are constant), and a listing shapes thousands.
  object.get_ref<ordered_json::object_t&>().reserve(kListedKeys);
  object["i"] = item.id;
  // Without a full path the stored relative one stands in, so the key holds a string either way.
  object["file"] = file ? file->string() : item.relativePath;
  object["name"] = item.name;
  object["kind"] = Catalog::rawValue(item.kind);
  object["ts"] = result.ts;
  object["mtime"] = item.mtime;
  object["copies"] = result.copies;
  object["dur"] = item.duration;
  object["online"] = result.isOnline();
  object["volume"] = result.volume ? result.volume->name : std::string();
  object["device"] = item.device;
  object["src"] = item.source;
  object["size"] = item.size;
  if (result.score) object["score"] = shortestDouble(*result.score);
  if (result.z) object["z"] = shortestDouble(*result.z);
  // Both lines write the same key, so their order is the rule: a person match replaces a name
  // match.
  if (result.byName) object["by"] = "name";
  if (result.byPerson) object["by"] = "person";
  return object;
}

namespace {

// Gives a pointer into the map, null for an unknown id; it holds while the map lives unchanged, as
// the const maps of jsonList() do.
template <class Map>
const typename Map::mapped_type* entry(const Map& map, int64_t id) {
  auto found = map.find(id);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

ordered_json jsonList(Engine& engine, const std::vector<Engine::Result>& results) {
  std::vector<int64_t> ids;
  ids.reserve(results.size());
  for (const auto& r : results) ids.push_back(r.id());
  Catalog& catalog = engine.catalog();
  using Texts = std::unordered_map<int64_t, std::vector<std::string>>;
  using Text = std::unordered_map<int64_t, std::string>;
  // Each catalog read has an orEmpty of its own, so one that fails costs only its own key.
  const Texts tags = orEmpty([&] { return catalog.organiser().tags(ids); });
  const Text places = orEmpty([&] { return catalog.items().places(ids); });
  const std::unordered_map<int64_t, Look> looks = engine.looks().looks(ids);
  const Text remotes = orEmpty([&] { return catalog.trash().remotes(ids); });

  ordered_json list = ordered_json::array();
  int64_t rank = 0;
  for (const auto& r : results) {
    ordered_json object = json(r, rank++);
    // An empty tag list or place leaves its key out, the same as no entry at all.
    if (const auto* t = entry(tags, r.id()); t && !t->empty()) object["tags"] = *t;
    if (const auto* p = entry(places, r.id()); p && !p->empty()) object["place"] = *p;
    if (const auto* l = entry(looks, r.id())) object["look"] = rawValue(*l);
    if (const auto* remote = entry(remotes, r.id())) {
      object["remote"] = *remote;
      object["account"] = r.volume ? r.volume->name : std::string();
      object["webLink"] = std::string(kDriveFileViewPrefix) + *remote + "/view";
    }
    list.push_back(std::move(object));
  }
  return list;
}

// The two reads fail apart: without the trash count the kinds still show. "all" leaves "other"
// out, so 120 photos, 30 videos and 5 others give an "all" of 150.
ordered_json counts(Engine& engine) {
  Catalog& catalog = engine.catalog();
  std::map<std::string, int64_t> byKind;
  try {
    byKind = catalog.countsByKind();
  } catch (const Catalog::CatalogError&) {
    byKind.clear();
  }
  // A kind without a row, or a map left empty by a failed read, counts as 0.
  auto count = [&](const char* kind) {
    auto found = byKind.find(kind);
    return found == byKind.end() ? int64_t{0} : found->second;
  };
  const int64_t photos = count("photo");
  const int64_t videos = count("video");
  int64_t trash = 0;
  try {
    trash = catalog.trashCount();
  } catch (const Catalog::CatalogError&) {
    trash = 0;
  }
  return ordered_json{
      {"photo", photos}, {"video", videos}, {"all", photos + videos}, {"other", count("other")}, {"trash", trash}};
}

ordered_json copyJSON(const Catalog::Item& item, const std::vector<Catalog::Volume>& volumes) {
  const Catalog::Volume* volume = nullptr;
  for (const auto& v : volumes) {
    if (v.uuid == item.volumeUUID) {
      volume = &v;
      break;
    }
  }
  std::optional<std::filesystem::path> file = filePath(volumes, item);
  ordered_json object = ordered_json::object();
  object["i"] = item.id;
  object["file"] = file ? file->string() : item.relativePath;
  object["volume"] = volume ? volume->name : std::string();
  // An unknown volume and a known one without a mount path both read as offline; the null test has
  // to come first.
  object["online"] = volume != nullptr && volume->mountPath.has_value();
  return object;
}

ordered_json listingAnswer(Engine& engine, const std::vector<Engine::Result>& results) {
  ordered_json answer = ordered_json::object();
  answer["results"] = jsonList(engine, results);
  // These totals come from the catalog alone, so they do not shrink with the results listed.
  answer["counts"] = counts(engine);
  return answer;
}

}  // namespace quorvin

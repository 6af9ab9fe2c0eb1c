// Catalog reports: an item's details and copies, duplicate groups, events,
// places, disks without a backup, look scores, and the catalog's export.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/ReportStore.h"
#include "http/AgentState.h"
#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "indexer/VolumeInfo.h"
#include "search/Engine.h"
#include "search/EngineLooks.h"
#include "search/EngineVolumes.h"
#include "search/Looks.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int64_t kDuplicateGroups = 60;
constexpr int64_t kEventMinItems = 6;
constexpr int64_t kEvents = 40;
constexpr int64_t kLookEntries = 200;
constexpr const char* kExportName = "catalog.sqlite";

// The content hash of the item; "" when it has none or the catalog fails.
std::string contentHash(Catalog& catalog, int64_t id) {
  auto hashes = orEmpty([&] { return catalog.items().contentHashes({id}); });
  auto found = hashes.find(id);
  return found == hashes.end() ? std::string() : found->second;
}

// A hash that names a file's content: neither pending (not computed yet) nor
// none (could not be computed, which every remote item shares).
bool namesContent(const std::string& hash) {
  return hash != Catalog::kHashMarkers.pending && hash != Catalog::kHashMarkers.none;
}

// Every item with the content hash of item `id`, itself and trashed ones
// included; none when its hash names no content or the catalog fails.
std::vector<Catalog::Item> sameContent(Catalog& catalog, int64_t id) {
  const std::string hash = contentHash(catalog, id);
  if (!namesContent(hash)) return {};
  return orEmpty([&] { return catalog.items().copies(hash); });
}

std::map<std::string, Catalog::Volume> volumesByID(Engine& engine) {
  std::map<std::string, Catalog::Volume> byID;
  for (Catalog::Volume& volume : engine.volumes().volumes()) byID.emplace(volume.uuid, std::move(volume));
  return byID;
}

ordered_json copyList(const std::vector<Catalog::Item>& items, const std::vector<Catalog::Volume>& volumes) {
  ordered_json list = ordered_json::array();
  for (const Catalog::Item& item : items) list.push_back(copyJSON(item, volumes));
  return list;
}

// The group's first item as listed, with "copies" set to the group's count
// and "ids" and "extraBytes" added. Built anew with room for the added keys:
// growing an object copies every entry, its keys being constant.
ordered_json groupObject(ordered_json&& first, const Catalog::DuplicateGroup& group) {
  ordered_json object = ordered_json::object();
  ordered_json::object_t& entries = object.get_ref<ordered_json::object_t&>();
  ordered_json::object_t& listed = first.get_ref<ordered_json::object_t&>();
  entries.reserve(listed.size() + 3);
  for (auto& [key, value] : listed) entries.emplace_back(key, std::move(value));
  object["copies"] = group.count;
  object["ids"] = group.ids;
  object["extraBytes"] = (group.count - 1) * group.size;
  return object;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// True when both paths name one existing file or folder (device and inode,
// symbolic links followed).
bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The export's file in the folder; absent for an empty text, one with a NUL,
// the data folder itself, and a file that is the live catalog or its backup
// (the copy replaces its target and deletes the target's write-ahead log).
std::optional<fs::path> exportFile(const std::string& dir, const AgentState& state) {
  if (dir.empty() || hasNul(dir)) return std::nullopt;
  const fs::path folder(dir);
  if (sameFile(folder, state.dataFolder())) return std::nullopt;
  const fs::path file = folder / kExportName;
  const Catalog& catalog = state.engine->catalog();
  if (sameFile(file, catalog.path()) || sameFile(file, catalog.backupPath())) return std::nullopt;
  return file;
}

// The answer of GET "/duplicates" for at most `limit` groups.
Response duplicatesAnswer(Engine& engine, int64_t limit) {
  Catalog& catalog = engine.catalog();
  const std::vector<Catalog::DuplicateGroup> groups = orEmpty([&] { return catalog.reports().duplicateGroups(limit); });
  const Catalog::DuplicateTotals totals = orEmpty([&] { return catalog.reports().duplicateTotals(); });

  std::vector<int64_t> firsts;
  for (const Catalog::DuplicateGroup& group : groups) {
    if (!group.ids.empty()) firsts.push_back(group.ids.front());
  }
  std::unordered_map<int64_t, ordered_json> byID;
  for (ordered_json& object : jsonList(engine, engine.results(firsts))) {
    const int64_t id = object["i"].get<int64_t>();
    byID.emplace(id, std::move(object));
  }
  ordered_json shaped = ordered_json::array();
  for (const Catalog::DuplicateGroup& group : groups) {
    if (group.ids.empty()) continue;
    auto found = byID.find(group.ids.front());
    if (found == byID.end()) continue;
    shaped.push_back(groupObject(std::move(found->second), group));
  }
  return Response::json({{"groups", std::move(shaped)},
                         {"total", {{"groups", totals.groups}, {"extra", totals.extra}, {"bytes", totals.bytes}}}});
}

// The answer of GET "/events": at most `limit` days with `minItems` items or more.
Response eventsAnswer(Engine& engine, int64_t minItems, int64_t limit) {
  ordered_json events = ordered_json::array();
  for (const Catalog::Event& event : orEmpty([&] { return engine.catalog().reports().events(minItems, limit); })) {
    events.push_back({{"day", event.day},
                      {"place", event.place},
                      {"count", event.count},
                      {"cover", event.cover},
                      {"from", event.from},
                      {"to", event.to}});
  }
  return Response::json({{"events", std::move(events)}});
}

// The answer of GET "/looks/debug": the newest `wantedCount` scored items,
// of the look `wanted` when it is given.
Response looksDebugAnswer(Engine& engine, const std::optional<std::string>& wanted, int64_t wantedCount) {
  const std::unordered_map<int64_t, std::vector<float>> scores = engine.looks().lookScores();
  std::vector<std::pair<int64_t, Look>> kept;
  for (const auto& [id, values] : scores) {
    const Look look = Engine::Looks::look(values);
    if (!wanted || rawValue(look) == *wanted) kept.emplace_back(id, look);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // A negative count takes nothing.
  const int64_t k = std::max<int64_t>(wantedCount, 0);
  if (static_cast<uint64_t>(k) < kept.size()) kept.resize(static_cast<size_t>(k));

  ordered_json items = ordered_json::array();
  for (const auto& [id, look] : kept) {
    ordered_json values = ordered_json::array();
    for (float value : scores.at(id)) values.push_back(shortestDouble(value));
    items.push_back({{"i", id}, {"s", std::move(values)}, {"look", rawValue(look)}});
  }
  return Response::json({{"count", scores.size()}, {"items", std::move(items)}});
}

// The answer of GET "/places".
Response placesAnswer(Engine& engine) {
  const std::vector<Catalog::PlaceCount> places = orEmpty([&] { return engine.catalog().reports().placeCounts(); });
  return Response::json({{"places", countedList(places, "place", &Catalog::PlaceCount::place)}});
}

// The answer of GET "/backup".
Response backupAnswer(Engine& engine) {
  const std::map<std::string, Catalog::Volume> volumes = volumesByID(engine);
  ordered_json disks = ordered_json::array();
  for (const Catalog::UnbackedVolume& row : orEmpty([&] { return engine.catalog().reports().unbacked(); })) {
    auto volume = volumes.find(row.volume);
    disks.push_back({{"uuid", row.volume},
                     {"name", volume == volumes.end() ? std::string() : volume->second.name},
                     {"count", row.count},
                     {"bytes", row.bytes}});
  }
  return Response::json({{"disks", std::move(disks)}});
}

}  // namespace

void itemInfoRoute(AgentState& state, const Request& request, const Respond& respond) {
  Engine& engine = *state.engine;
  const std::optional<int64_t> id = request.intValue("i");
  const std::optional<Catalog::Item> found = id ? item(engine, *id) : std::nullopt;
  if (!found) return respond(Response::json({{"error", "i?"}}, 404));
  Catalog& catalog = engine.catalog();

  ordered_json people = ordered_json::array();
  for (const Catalog::PersonInItem& person : orEmpty([&] { return catalog.people().peopleIn(found->id); })) {
    people.push_back({{"id", person.id}, {"name", person.name}, {"cover", idOrNull(person.cover)}});
  }
  std::vector<Catalog::Item> copies = sameContent(catalog, found->id);
  std::erase_if(copies, [&](const Catalog::Item& copy) { return copy.id == found->id; });
  const Catalog::ItemText text = orEmpty([&] { return catalog.items().readText(found->id); });

  ordered_json answer = ordered_json::object();
  answer["people"] = std::move(people);
  answer["copies"] = copyList(copies, engine.volumes().volumes());
  answer["ocr"] = text.ocr;
  answer["speech"] = text.speech;
  answer["size"] = found->size;
  respond(Response::json(std::move(answer)));
}

void duplicatesRoute(AgentState& state, const Request& request, const Respond& respond) {
  // A negative limit would be no limit at all.
  const int64_t limit = Engine::clampedLimit(request.intValue("k").value_or(kDuplicateGroups));
  answerOffMain(
      state, [engine = state.engine, limit] { return duplicatesAnswer(*engine, limit); }, respond);
}

void duplicateGroupRoute(AgentState& state, const Request& request, const Respond& respond) {
  Engine& engine = *state.engine;
  const std::optional<int64_t> id = request.intValue("i");
  Catalog& catalog = engine.catalog();
  const std::string hash = id ? contentHash(catalog, *id) : std::string();
  if (!namesContent(hash)) return respond(Response::json({{"results", ordered_json::array()}}));
  std::vector<int64_t> ids;
  for (const Catalog::Item& copy : orEmpty([&] { return catalog.items().copies(hash); })) ids.push_back(copy.id);
  respond(Response::json(listingAnswer(engine, engine.results(ids))));
}

void eventsRoute(AgentState& state, const Request& request, const Respond& respond) {
  const int64_t minItems = request.intValue("min").value_or(kEventMinItems);
  const int64_t limit = Engine::clampedLimit(request.intValue("k").value_or(kEvents));
  answerOffMain(
      state, [engine = state.engine, minItems, limit] { return eventsAnswer(*engine, minItems, limit); }, respond);
}

void copiesRoute(AgentState& state, const Request& request, const Respond& respond) {
  Engine& engine = *state.engine;
  const std::optional<int64_t> id = request.intValue("i");
  const std::optional<Catalog::Item> found = id ? item(engine, *id) : std::nullopt;
  const std::vector<Catalog::Item> copies =
      found ? sameContent(engine.catalog(), found->id) : std::vector<Catalog::Item>();
  respond(Response::json({{"copies", copyList(copies, engine.volumes().volumes())}}));
}

void placesRoute(AgentState& state, const Request&, const Respond& respond) {
  answerOffMain(
      state, [engine = state.engine] { return placesAnswer(*engine); }, respond);
}

void looksDebugRoute(AgentState& state, const Request& request, const Respond& respond) {
  answerOffMain(
      state,
      [engine = state.engine, wanted = parameter(request, "look"), k = request.intValue("k").value_or(kLookEntries)] {
        return looksDebugAnswer(*engine, wanted, k);
      },
      respond);
}

void backupRoute(AgentState& state, const Request&, const Respond& respond) {
  answerOffMain(
      state, [engine = state.engine] { return backupAnswer(*engine); }, respond);
}

void catalogExportRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<std::string> dir = Body(request.body).text("dir");
  const std::optional<fs::path> file = dir ? exportFile(*dir, state) : std::nullopt;
  if (!file) return respond(missingParameter("dir"));
  std::shared_ptr<Engine> engine = state.engine;
  offMain<std::optional<std::string>>(
      state,
      [engine, file = *file]() -> std::optional<std::string> {
        try {
          engine->catalog().copy(file);
          return std::nullopt;
        } catch (const std::exception& e) {
          // Not logged: the answer itself carries the failure to the page.
          return describe(e);
        }
      },
      [&state, respond](std::optional<std::string> error) {
        if (error) return respond(Response::json({{"error", *error}}, 500));
        const std::optional<VolumeInfo> home = VolumeInfo::forPath(state.home);
        respond(Response::json({{"ok", true}, {"root", home ? home->uuid() : std::string()}}));
      });
}

}  // namespace quorvin

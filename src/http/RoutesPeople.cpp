// People: the routes through which the page shows and edits the people that
// face grouping found.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/PeopleStore.h"
#include "http/AgentState.h"
#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "http/Settings.h"
#include "search/Engine.h"
#include "search/EnginePeople.h"

namespace quorvin {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int64_t kPeopleLimit = 60;
constexpr int64_t kFacesLimit = 6;
constexpr int64_t kItemsLimit = 120;
constexpr int64_t kSuggestLimit = 20;
// The best faces of a person looked at for its gallery.
constexpr int64_t kFacesConsidered = 200;
constexpr size_t kUndoRecords = 50;
// The highest face id when the suggestions were last dismissed.
constexpr const char* kSeenFaceKey = "suggestSeenFace";

ordered_json personJSON(const Catalog::Person& person) {
  ordered_json object = ordered_json::object();
  object["id"] = person.id;
  object["name"] = person.name;
  object["faces"] = person.faceCount;
  object["items"] = person.itemCount;
  object["drive"] = person.driveCount;
  object["cover"] = idOrNull(person.coverFace);
  object["coverMac"] = idOrNull(person.localCover);
  object["coverDrive"] = idOrNull(person.driveCover);
  return object;
}

// The shorter person object of a suggested pair.
ordered_json pairPersonJSON(const Catalog::Person& person) {
  ordered_json object = ordered_json::object();
  object["id"] = person.id;
  object["name"] = person.name;
  object["items"] = person.itemCount;
  object["faces"] = person.faceCount;
  object["cover"] = idOrNull(person.coverFace);
  return object;
}

// 0 when it cannot be read.
int64_t maxFaceID(Engine& engine) {
  return orEmpty([&] { return engine.catalog().people().maxFaceID(); });
}

bool fileExists(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(file, ec);
}

Response refusal(const Engine::People::PersonError& error) {
  if (error.which() == Engine::People::PersonError::Case::notFound) return notFound();
  ordered_json answer = ordered_json::object();
  answer["error"] = "taken";
  answer["takenBy"] = error.id();
  answer["name"] = error.name();
  return Response::json(std::move(answer), 409);
}

}  // namespace

void peopleRoute(AgentState& state, const Request& request, const Respond& respond) {
  // Counted over every face, off the loop.
  answerOffMain(
      state,
      [engine = state.engine, limit = request.intValue("k").value_or(kPeopleLimit)] {
        ordered_json people = ordered_json::array();
        for (const auto& person : engine->people().people(limit)) people.push_back(personJSON(person));
        return Response::json(ordered_json{{"people", std::move(people)}});
      },
      respond);
}

void personFacesRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<int64_t> id = request.intValue("i");
  const auto wanted = static_cast<size_t>(Engine::clampedLimit(request.intValue("k").value_or(kFacesLimit)));
  Engine& engine = *state.engine;
  std::vector<Catalog::FaceOnItem> faces;
  if (id) faces = orEmpty([&] { return engine.catalog().people().faces(*id, kFacesConsidered); });
  // The best face of each item: those with a crop first, then those whose
  // crop can be made from the item's file.
  std::unordered_set<int64_t> used;
  std::vector<int64_t> ready, makeable;
  for (const auto& face : faces) {
    if (ready.size() >= wanted) break;
    if (!used.insert(face.item).second) continue;
    if (fileExists(engine.people().faceCropPath(face.face))) {
      ready.push_back(face.face);
    } else if (std::optional<Catalog::Item> found = item(engine, face.item); found && filePath(state, *found)) {
      makeable.push_back(face.face);
    }
  }
  ready.insert(ready.end(), makeable.begin(), makeable.end());
  if (ready.size() > wanted) ready.resize(wanted);
  respond(Response::json(ordered_json{{"faces", ready}}));
}

void personItemsRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<int64_t> id = request.intValue("i");
  if (!id) {
    respond(Response::json(ordered_json{{"results", ordered_json::array()}}));
    return;
  }
  Engine& engine = *state.engine;
  respond(
      Response::json(listingAnswer(engine, engine.people().itemsOf(*id, request.intValue("k").value_or(kItemsLimit)))));
}

void peopleSuggestRoute(AgentState& state, const Request& request, const Respond& respond) {
  auto seen = state.settings().find(kSeenFaceKey);
  if (seen != state.settings().end() && seen->is_number_integer() && seen->get<int64_t>() >= maxFaceID(*state.engine)) {
    ordered_json answer = ordered_json::object();
    answer["pairs"] = ordered_json::array();
    answer["dismissed"] = true;
    respond(Response::json(std::move(answer)));
    return;
  }
  const int64_t limit = request.intValue("k").value_or(kSuggestLimit);
  std::shared_ptr<Engine> engine = state.engine;
  // Comparing every face with every other takes seconds on a large catalog.
  onQueue<std::vector<Engine::People::MergeSuggestion>>(
      *state.searchWork, state.loop, [engine, limit] { return engine->people().mergeSuggestions(limit); },
      [respond](std::vector<Engine::People::MergeSuggestion> suggestions) {
        ordered_json pairs = ordered_json::array();
        for (const auto& pair : suggestions) {
          pairs.push_back(ordered_json{
              {"a", pairPersonJSON(pair.a)}, {"b", pairPersonJSON(pair.b)}, {"sim", shortestDouble(pair.sim)}});
        }
        respond(Response::json(ordered_json{{"pairs", std::move(pairs)}}));
      });
}

void peopleSuggestDismissRoute(AgentState& state, const Request&, const Respond& respond) {
  state.settings()[kSeenFaceKey] = maxFaceID(*state.engine);
  saveSettings(state);
  respond(Response::json(ordered_json{{"ok", true}}));
}

void peopleNotSameRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<int64_t> a = body.integer("a"), b = body.integer("b");
  if (!a || !b) {
    respond(missingParameter("a, b"));
    return;
  }
  try {
    state.engine->people().markNotSame(*a, *b);
  } catch (const std::exception& error) {
    // Not logged: the answer itself carries the failure to the page.
    respond(failure(error));
    return;
  }
  respond(Response::json(ordered_json{{"ok", true}}));
}

void personEditRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<int64_t> id = body.integer("id");
  if (!id) {
    respond(missingParameter("id"));
    return;
  }
  const std::optional<std::string> name = body.text("name");
  const std::optional<int64_t> mergeInto = body.integer("mergeInto");
  const bool forget = body.boolean("forget") == true;
  // A merge that fails uses up its key too, the refused ones included.
  if (mergeInto && *mergeInto == *id) {
    ++state.mergeUndoSeq();
    respond(missingParameter("mergeInto"));
    return;
  }
  Engine& engine = *state.engine;
  bool changed = false;
  std::optional<int64_t> undoKey;
  try {
    // What can refuse the request is checked before anything changes: the
    // two people of a merge here, the name first thing in the rename.
    if (mergeInto) {
      try {
        engine.people().checkMerge(*id, *mergeInto);
      } catch (const std::exception&) {
        ++state.mergeUndoSeq();
        throw;
      }
    }
    if (name) {
      engine.people().renamePerson(*id, *name);
      changed = true;
    }
    if (mergeInto) {
      const int64_t key = ++state.mergeUndoSeq();
      Catalog::MergeUndo record = engine.people().mergePeople(*id, *mergeInto);
      changed = true;
      state.mergeUndos()[key] = std::move(record);
      if (state.mergeUndos().size() > kUndoRecords) state.mergeUndos().erase(state.mergeUndos().begin());
      undoKey = key;
    }
    if (forget) {
      engine.people().forgetPerson(*id);
      changed = true;
    }
  } catch (const Engine::People::PersonError& error) {
    if (changed) ++state.version;
    respond(refusal(error));
    return;
  } catch (const std::exception& error) {
    // Not logged: the answer itself carries the failure to the page.
    if (changed) ++state.version;
    ordered_json answer = ordered_json::object();
    answer["error"] = describe(error);
    if (undoKey) answer["undo"] = *undoKey;
    respond(Response::json(std::move(answer), 500));
    return;
  }
  ++state.version;
  ordered_json answer = ordered_json::object();
  answer["ok"] = true;
  answer["undo"] = idOrNull(undoKey);
  respond(Response::json(std::move(answer)));
}

void personUndoRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<int64_t> key = Body(request.body).integer("undo");
  auto record = key ? state.mergeUndos().find(*key) : state.mergeUndos().end();
  if (record == state.mergeUndos().end()) {
    respond(missingParameter("undo"));
    return;
  }
  std::optional<int64_t> restored;
  try {
    restored = state.engine->people().unmerge(record->second);
  } catch (const std::exception& error) {
    // Not logged: the answer itself carries the failure to the page.
    respond(failure(error));
    return;
  }
  state.mergeUndos().erase(record);
  if (!restored) {
    // None of the merged faces is left to give back.
    respond(missingParameter("undo"));
    return;
  }
  ++state.version;
  respond(Response::json(ordered_json{{"ok", true}, {"id", *restored}}));
}

}  // namespace quorvin

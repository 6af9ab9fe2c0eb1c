// Tag, collection and saved-search routes: how the user organises the
// catalog by hand.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/OrganiserStore.h"
#include "http/AgentState.h"
#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "platform/UnicodeText.h"
#include "search/Engine.h"

namespace quorvin {

namespace {

using ordered_json = nlohmann::ordered_json;
using Refusal = Catalog::CollectionRefusal;

constexpr int64_t kListed = 500;
// Ids read from a tag or collection before the filters choose among them.
constexpr int64_t kMostRead = 10'000;
// User-perceived characters a stored tag keeps.
constexpr size_t kTagLength = 60;

// A trimmed tag as it is stored: its first 60 characters, trimmed again so
// that a cut ending in a space stores what remove and rename, which trim,
// can name.
std::string storedTag(const std::string& trimmed) {
  return trimmedSpacesAndLineBreaks(leadingCharacters(trimmed, kTagLength, trimmed.size()));
}

// Answers, off the main loop, with the items of the ids `read` gives that
// pass the request's filters, at most "k"; a catalog error reads no ids.
void answerListing(AgentState& state, const Request& request, std::function<std::vector<int64_t>(Catalog&)> read,
                   const Respond& respond) {
  answerOffMain(
      state,
      [engine = state.engine, request, read = std::move(read)] {
        const std::vector<int64_t> ids = orEmpty([&] { return read(engine->catalog()); });
        const int64_t k = std::clamp<int64_t>(request.intValue("k").value_or(kListed), 0, kMostRead);
        return Response::json(listingAnswer(*engine, filtered(*engine, ids, request, static_cast<size_t>(k))));
      },
      respond);
}

Response refused(Refusal refusal) {
  return Response::json({{"error", refusal == Refusal::taken ? "taken" : "loop"}}, 409);
}

Response ok() { return Response::json({{"ok", true}}); }

// The answer of one act of POST "/collections"; catalog errors are thrown.
Response collectionAct(Catalog& catalog, const std::string& act, const Body& body) {
  const std::optional<int64_t> id = body.integer("id");
  const std::string name = trimmedSpacesAndLineBreaks(body.text("name").value_or(std::string()));
  const std::vector<int64_t> items = body.integers("items").value_or(std::vector<int64_t>());

  if (act == "create") {
    if (name.empty()) return missingParameter("name");
    auto made = catalog.organiser().createCollection(name, body.integer("parent"));
    if (const Refusal* refusal = std::get_if<Refusal>(&made)) return refused(*refusal);
    const int64_t newID = std::get<int64_t>(made);
    try {
      catalog.organiser().addToCollection(newID, items);
    } catch (const Catalog::CatalogError&) {
      // A collection whose items could not be added is taken back, so a
      // retry of the same create is not refused as a taken name.
      catalog.organiser().deleteCollection(newID);
      throw;
    }
    return Response::json({{"ok", true}, {"id", newID}});
  }
  if (act == "rename") {
    if (!id || name.empty()) return missingParameter("id, name");
    if (auto refusal = catalog.organiser().renameCollection(*id, name)) return refused(*refusal);
    return ok();
  }
  if (act == "delete") {
    if (id) catalog.organiser().deleteCollection(*id);
    return ok();
  }
  if (act == "move") {
    if (!id) return missingParameter("id");
    if (auto refusal = catalog.organiser().moveCollection(*id, body.integer("parent"), body.real("sort").value_or(0))) {
      return refused(*refusal);
    }
    return ok();
  }
  if (act == "add") {
    if (id) catalog.organiser().addToCollection(*id, items);
    return ok();
  }
  if (act == "remove") {
    if (id) catalog.organiser().removeFromCollection(*id, items);
    return ok();
  }
  if (act == "save-search") {
    const std::optional<std::string> q = body.text("q");
    if (!q || q->empty()) return missingParameter("q");
    catalog.organiser().saveSearch(*q, body.text("filters").value_or("{}"));
    return ok();
  }
  if (act == "delete-search") {
    if (id) catalog.organiser().deleteSavedSearch(*id);
    return ok();
  }
  return missingParameter("act");
}

// What one act of POST "/tags" answers instead of {"ok": true}; none when it
// was done. Catalog errors are thrown.
std::optional<Response> tagAct(Catalog& catalog, const std::string& act, const std::string& tag, const Body& body) {
  if (act == "add") {
    catalog.organiser().addTag(storedTag(tag), body.integers("items").value_or(std::vector<int64_t>()));
  } else if (act == "remove") {
    // Only a missing list means every item; a malformed one is an error.
    const std::optional<std::vector<int64_t>> items = body.integers("items");
    if (body.has("items") && !items) return missingParameter("items");
    catalog.organiser().removeTag(tag, items);
  } else if (act == "rename") {
    const std::string to = trimmedSpacesAndLineBreaks(body.text("to").value_or(std::string()));
    if (to.empty()) return missingParameter("to");
    catalog.organiser().renameTag(tag, storedTag(to));
  } else {
    return missingParameter("act");
  }
  return std::nullopt;
}

// The answer of GET "/tags".
Response tagsAnswer(Catalog& catalog) {
  const std::vector<Catalog::TagCount> tags = orEmpty([&] { return catalog.organiser().tagCounts(); });
  return Response::json({{"tags", countedList(tags, "tag", &Catalog::TagCount::tag)}});
}

// The answer of GET "/collections".
Response collectionsAnswer(Catalog& catalog) {
  ordered_json collections = ordered_json::array();
  for (const Catalog::Collection& c : orEmpty([&] { return catalog.organiser().collections(); })) {
    collections.push_back({{"id", c.id},
                           {"name", c.name},
                           {"count", c.count},
                           {"cover", idOrNull(c.cover)},
                           {"parent", idOrNull(c.parent)},
                           {"sort", c.sort}});
  }
  ordered_json searches = ordered_json::array();
  for (const Catalog::SavedSearch& s : orEmpty([&] { return catalog.organiser().savedSearches(); })) {
    searches.push_back({{"id", s.id}, {"q", s.query}, {"filters", s.filters}});
  }
  return Response::json({{"collections", std::move(collections)}, {"searches", std::move(searches)}});
}

}  // namespace

void tagsRoute(AgentState& state, const Request&, const Respond& respond) {
  answerOffMain(
      state, [engine = state.engine] { return tagsAnswer(engine->catalog()); }, respond);
}

void tagRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<std::string> tag = parameter(request, "t");
  if (!tag || tag->empty()) return respond(Response::json({{"results", ordered_json::array()}}));
  answerListing(
      state, request, [tag = *tag](Catalog& catalog) { return catalog.organiser().itemIDsTagged(tag, kMostRead); },
      respond);
}

void tagsChangeRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<std::string> act = body.text("act");
  const std::string tag = trimmedSpacesAndLineBreaks(body.text("tag").value_or(std::string()));
  if (!act || tag.empty()) return respond(missingParameter("act, tag"));
  std::optional<Response> refusal;
  try {
    refusal = tagAct(state.engine->catalog(), *act, tag, body);
  } catch (const std::exception& e) {
    // Not logged: the answer itself carries the failure to the page.
    refusal = failure(e);
  }
  if (refusal) return respond(std::move(*refusal));
  ++state.version;
  respond(ok());
}

void collectionsRoute(AgentState& state, const Request&, const Respond& respond) {
  answerOffMain(
      state, [engine = state.engine] { return collectionsAnswer(engine->catalog()); }, respond);
}

void collectionRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<int64_t> id = request.intValue("i");
  if (!id) return respond(missingParameter("i"));
  answerListing(
      state, request, [id = *id](Catalog& catalog) { return catalog.organiser().collectionItemIDs(id, kMostRead); },
      respond);
}

void collectionsChangeRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<std::string> act = body.text("act");
  if (!act) return respond(missingParameter("act"));
  std::optional<Response> answer;
  try {
    answer = collectionAct(state.engine->catalog(), *act, body);
  } catch (const std::exception& e) {
    // Not logged: the answer itself carries the failure to the page.
    answer = failure(e);
  }
  respond(std::move(*answer));
}

}  // namespace quorvin

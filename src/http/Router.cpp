/*
 * Takes each request from the route table to its handler and gives the handlers their shared
 * tools. route() walks the rows in order, and the handler it finds answers through `respond`,
 * directly or by way of answerOnQueue(), which computes on a worker and responds on the loop. Body
 * reads the parameters of a POST without throwing on bad input: a wrong type looks like a missing
 * key, which a handler can answer with missingParameter(). Failures become a 500 answer through
 * failure() and describe().
 */
#include "http/Router.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "catalog/Catalog.h"
#include "http/Routes.h"
#include "platform/Checks.h"
#include "platform/JSONText.h"

namespace quorvin {

// Built on the first call and shared by reference afterwards. Rows with one path and different
// methods, such as GET and POST "/person", may stand apart. "/" is an exact row; as a prefix row
// in first place it would take every GET.
const std::vector<Route>& routeTable() {
  // In the order they are compared. A row: {{"GET"}, "/path", false, handler}
  // (true for a prefix row); the handlers are declared in Routes.h.
  static const std::vector<Route> table = {
      {{"GET"}, "/", false, pageRoute},
      {{"GET"}, "/index.html", false, pageRoute},
      {{"GET"}, "/tour/", true, tourRoute},
      {{"GET"}, "/status", false, statusRoute},
      {{"GET"}, "/search", false, searchRoute},
      {{"GET"}, "/browse", false, browseRoute},
      {{"POST"}, "/search/image", false, searchImageRoute},
      {{"GET"}, "/similar", false, similarRoute},
      {{"GET"}, "/item/info", false, itemInfoRoute},
      {{"GET"}, "/duplicates", false, duplicatesRoute},
      {{"GET"}, "/duplicates/group", false, duplicateGroupRoute},
      {{"GET"}, "/events", false, eventsRoute},
      {{"POST"}, "/catalog/export", false, catalogExportRoute},
      {{"GET"}, "/backup", false, backupRoute},
      {{"GET"}, "/frames", false, framesRoute},
      {{"GET"}, "/thumb", false, thumbRoute},
      {{"GET"}, "/media", false, mediaRoute},
      {{"GET"}, "/reveal", false, revealRoute},
      {{"GET"}, "/people", false, peopleRoute},
      {{"GET"}, "/person/faces", false, personFacesRoute},
      {{"GET"}, "/person", false, personItemsRoute},
      {{"POST"}, "/feedback", false, feedbackRoute},
      {{"POST"}, "/used", false, usedRoute},
      {{"GET", "POST"}, "/learning", false, learningRoute},
      {{"GET"}, "/stats", false, statsRoute},
      {{"POST"}, "/stats/consent", false, statsConsentRoute},
      {{"POST"}, "/stats/query", false, statsQueryRoute},
      {{"POST"}, "/stats/used", false, statsUsedRoute},
      {{"POST"}, "/stats/note", false, statsNoteRoute},
      {{"GET"}, "/stats/outbox", false, statsOutboxRoute},
      {{"POST"}, "/stats/sent", false, statsSentRoute},
      {{"GET"}, "/places", false, placesRoute},
      {{"GET"}, "/looks/debug", false, looksDebugRoute},
      {{"GET"}, "/tags", false, tagsRoute},
      {{"GET"}, "/tag", false, tagRoute},
      {{"POST"}, "/tags", false, tagsChangeRoute},
      {{"GET"}, "/collections", false, collectionsRoute},
      {{"GET"}, "/collection", false, collectionRoute},
      {{"POST"}, "/collections", false, collectionsChangeRoute},
      {{"GET"}, "/bench/encoder", false, benchEncoderRoute},
      {{"POST"}, "/people/suggest/dismiss", false, peopleSuggestDismissRoute},
      {{"GET"}, "/people/suggest", false, peopleSuggestRoute},
      {{"POST"}, "/people/notsame", false, peopleNotSameRoute},
      {{"POST"}, "/person", false, personEditRoute},
      {{"POST"}, "/person/undo", false, personUndoRoute},
      {{"POST"}, "/remote/begin", false, remoteBeginRoute},
      {{"POST"}, "/remote/files", false, remoteFilesRoute},
      {{"POST"}, "/remote/thumb", false, remoteThumbRoute},
      {{"POST"}, "/remote/end", false, remoteEndRoute},
      {{"GET"}, "/trash", false, trashRoute},
      {{"POST"}, "/trash/empty", false, trashEmptyRoute},
      {{"POST"}, "/eject", false, ejectRoute},
      {{"GET"}, "/face", false, faceRoute},
      {{"GET"}, "/cancel", false, cancelRoute},
      {{"GET", "POST"}, "/settings", false, settingsRoute},
      {{"GET"}, "/rescan", false, rescanRoute},
      {{"GET"}, "/copies", false, copiesRoute},
      {{"GET"}, "/volumes", false, volumesRoute},
      {{"POST"}, "/forget", false, forgetRoute},
      {{"POST"}, "/exclude", false, excludeRoute},
      {{"GET"}, "/index/preview", false, indexPreviewRoute},
      {{"POST"}, "/index", false, indexRoute},
      {{"POST"}, "/ingest", false, ingestRoute},
  };
  return table;
}

void route(AgentState& state, const Request& request, const Respond& respond) {
  route(routeTable(), state, request, respond);
}

void route(const std::vector<Route>& table, AgentState& state, const Request& request, const Respond& respond) {
  // Handlers touch the agent's state without a lock, which holds only while they all start on this
  // one loop.
  QUORVIN_DCHECK_ON_LOOP(state.loop);
  for (const Route& row : table) {
    bool methodMatches = false;
    for (const std::string& method : row.methods) methodMatches = methodMatches || method == request.method;
    // A wrong method skips the row instead of refusing the request, so a later row with the same
    // path still gets its turn. A known path with a method no row lists, such as POST "/status",
    // ends as a 404.
    if (!methodMatches) continue;
    // rfind from position 0 can match only at the start, so it tests for a prefix without
    // searching the whole path: "/tour/a.mp4" matches "/tour/", while "/tour" does not.
    bool pathMatches = row.prefix ? request.path.rfind(row.path, 0) == 0 : request.path == row.path;
    if (!pathMatches) continue;
    // Returning right after the handler keeps a request to one handler and so away from the 404
    // below. An exception from the handler passes on to the caller.
    row.handler(state, request, respond);
    return;
  }
  respond(notFound());
}

Body::Body(const std::string& body) {
  std::optional<nlohmann::json> parsed = parseJSON(body);
  // When parsing fails or gives another type, object_ keeps its initial empty object, so the
  // readers can look up keys without checking what it is.
  if (parsed && parsed->is_object()) object_ = std::move(*parsed);
}

// Takes the value by copy or by move, as the caller passes it; objectsOf() relies on this for both
// of its forms.
Body Body::ofValue(nlohmann::json value) {
  Body body;
  if (value.is_object()) body.object_ = std::move(value);
  return body;
}

// True also for a key whose value is null or of the wrong type, which the typed readers report as
// absent.
bool Body::has(const std::string& key) const { return object_.contains(key); }

namespace {

// Accepts a whole number however it is written: 3 and 3.0 both give 3, while 3.5 and "3" give
// nothing.
std::optional<int64_t> wholeNumber(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, and get<int64_t> does not check the
    // range: 9223372036854775808 would come out negative.
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    // The range test must come before this cast, since converting a double that does not fit is
    // undefined. The lower bound, -2^63, does fit and is let through.
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Numbers go through wholeNumber(), so 1.0 is true as well; 2, 0.5 and the text "true" are absent,
// not false.
std::optional<bool> truthValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    auto n = wholeNumber(value);
    if (n && (*n == 0 || *n == 1)) return *n == 1;
  }
  return std::nullopt;
}

}  // namespace

// Converts nothing: the number 5 is absent here, not "5".
std::optional<std::string> Body::text(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> Body::integer(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  return wholeNumber(*it);
}

// Integers are accepted too; above 2^53 they may be rounded to the nearest double.
std::optional<double> Body::real(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<bool> Body::boolean(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end()) return std::nullopt;
  return truthValue(*it);
}

// One element that is not a string makes the whole list absent, so a caller never acts on part of
// it. An empty array gives an empty list, which is not the same as absent.
std::optional<std::vector<std::string>> Body::texts(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *it) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Elements follow wholeNumber(): [1, 2.0] gives 1 and 2, while [1, 2.5] is absent as a whole.
std::optional<std::vector<int64_t>> Body::integers(const std::string& key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& element : *it) {
    auto n = wholeNumber(element);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

namespace {

// The elements of the array at the key as bodies, copied out of a const
// object and moved out of any other; absent unless every element is an object.
template <class Object>
std::optional<std::vector<Body>> objectsOf(Object& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  // Every element is checked before the first is taken, so a refused array leaves the body as it
  // was even in the moving form.
  for (const auto& element : *it) {
    if (!element.is_object()) return std::nullopt;
  }
  std::vector<Body> out;
  out.reserve(it->size());
  for (auto& element : *it) {
    if constexpr (std::is_const_v<Object>) {
      out.push_back(Body::ofValue(element));
    } else {
      // Moving leaves a null in each place of the array, so a second read of a key with elements
      // finds no objects and gives absent, though has() stays true.
      out.push_back(Body::ofValue(std::move(element)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<Body>> Body::objects(const std::string& key) const& { return objectsOf(object_, key); }

// Inside this overload object_ is not const, which selects the moving branch. It is reached by a
// call such as std::move(body).objects("files").
std::optional<std::vector<Body>> Body::objects(const std::string& key) && { return objectsOf(object_, key); }

Response missingParameter(const std::string& names) { return Response::json({{"error", names + "?"}}, 400); }

Response notFound() { return Response::json({{"error", "not found"}}, 404); }

std::string describe(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for other types instead of throwing, so the one
  // function serves all exceptions.
  if (dynamic_cast<const Catalog::CatalogError*>(&error) != nullptr) {
    return "sqlite(\"" + std::string(error.what()) + "\")";
  }
  return error.what();
}

Response failure(const std::exception& error) { return Response::json({{"error", describe(error)}}, 500); }

// onQueue() needs work that does not throw, so the exception is turned into a Response on the
// worker. `answer` runs off the loop and must not touch the agent's state; the loop is held by
// reference and must outlive the work.
void answerOnQueue(WorkQueue& queue, EventLoop& loop, std::function<Response()> answer, const Respond& respond) {
  // `respond` is captured by copy, because the caller's reference may be gone by the time the
  // answer is back on the loop.
  onQueue<Response>(
      queue, loop,
      [answer = std::move(answer)]() -> Response {
        try {
          return answer();
        } catch (const std::exception& error) {
          // Not logged: the answer itself carries the failure to the page.
          return failure(error);
        }
      },
      [respond](Response response) { respond(std::move(response)); });
}

// The state is read here, before the work is posted; `answer` gets no access to it through this
// call.
void answerOffMain(AgentState& state, std::function<Response()> answer, const Respond& respond) {
  answerOnQueue(*state.pixelWork, state.loop, std::move(answer), respond);
}

}  // namespace quorvin

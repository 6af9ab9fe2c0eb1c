#include "http/Router.h"

#include <cmath>
#include <limits>

#include "catalog/Catalog.h"
#include "http/Routes.h"

namespace quorvin {

const std::vector<Route>& routeTable() {
  // In the order they are compared. A row: {{"GET"}, "/path", false, handler}
  // (true for a prefix row); the handlers are declared in Routes.h. A row
  // whose handler is notBuiltRoute answers as an unknown path does.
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
      {{"GET"}, "/people", false, notBuiltRoute},
      {{"GET"}, "/person/faces", false, notBuiltRoute},
      {{"GET"}, "/person", false, notBuiltRoute},
      {{"POST"}, "/feedback", false, notBuiltRoute},
      {{"POST"}, "/used", false, notBuiltRoute},
      {{"GET", "POST"}, "/learning", false, notBuiltRoute},
      {{"GET"}, "/stats", false, notBuiltRoute},
      {{"POST"}, "/stats/consent", false, notBuiltRoute},
      {{"POST"}, "/stats/query", false, notBuiltRoute},
      {{"POST"}, "/stats/used", false, notBuiltRoute},
      {{"POST"}, "/stats/note", false, notBuiltRoute},
      {{"GET"}, "/stats/outbox", false, notBuiltRoute},
      {{"POST"}, "/stats/sent", false, notBuiltRoute},
      {{"GET"}, "/places", false, placesRoute},
      {{"GET"}, "/looks/debug", false, looksDebugRoute},
      {{"GET"}, "/tags", false, notBuiltRoute},
      {{"GET"}, "/tag", false, notBuiltRoute},
      {{"POST"}, "/tags", false, notBuiltRoute},
      {{"GET"}, "/collections", false, notBuiltRoute},
      {{"GET"}, "/collection", false, notBuiltRoute},
      {{"POST"}, "/collections", false, notBuiltRoute},
      {{"GET"}, "/bench/encoder", false, notBuiltRoute},
      {{"POST"}, "/people/suggest/dismiss", false, notBuiltRoute},
      {{"GET"}, "/people/suggest", false, notBuiltRoute},
      {{"POST"}, "/people/notsame", false, notBuiltRoute},
      {{"POST"}, "/person", false, notBuiltRoute},
      {{"POST"}, "/person/undo", false, notBuiltRoute},
      {{"POST"}, "/remote/begin", false, notBuiltRoute},
      {{"POST"}, "/remote/files", false, notBuiltRoute},
      {{"POST"}, "/remote/thumb", false, notBuiltRoute},
      {{"POST"}, "/remote/end", false, notBuiltRoute},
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

void notBuiltRoute(AgentState&, const Request&, const Respond& respond) { respond(notFound()); }

void route(AgentState& state, const Request& request, const Respond& respond) {
  route(routeTable(), state, request, respond);
}

void route(const std::vector<Route>& table, AgentState& state, const Request& request, const Respond& respond) {
  for (const Route& row : table) {
    bool methodMatches = false;
    for (const std::string& method : row.methods) methodMatches = methodMatches || method == request.method;
    if (!methodMatches) continue;
    bool pathMatches = row.prefix ? request.path.rfind(row.path, 0) == 0 : request.path == row.path;
    if (!pathMatches) continue;
    row.handler(state, request, respond);
    return;
  }
  respond(notFound());
}

Body::Body(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) object_ = std::move(parsed);
}

bool Body::has(const std::string& key) const { return object_.contains(key); }

namespace {

std::optional<int64_t> wholeNumber(const nlohmann::json& value) {
  if (value.is_number_integer()) {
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
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<bool> truthValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    auto n = wholeNumber(value);
    if (n && (*n == 0 || *n == 1)) return *n == 1;
  }
  return std::nullopt;
}

}  // namespace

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

Response missingParameter(const std::string& names) { return Response::json({{"error", names + "?"}}, 400); }

Response notFound() { return Response::json({{"error", "not found"}}, 404); }

std::string describe(const std::exception& error) {
  if (dynamic_cast<const Catalog::CatalogError*>(&error) != nullptr) {
    return "sqlite(\"" + std::string(error.what()) + "\")";
  }
  return error.what();
}

Response failure(const std::exception& error) { return Response::json({{"error", describe(error)}}, 500); }

}  // namespace quorvin

// Requests handed to the agent's router on its main loop, the answers read
// back as JSON, and the state the routes need around an engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/AgentState.h"
#include "http/Router.h"
#include "http/UsageStats.h"
#include "platform/Files.h"
#include "platform/WorkQueue.h"
#include "support/LoopThread.h"

namespace quorvin::test {

// A JSON answer of a route: its status and its body.
struct RouteAnswer {
  int status = 0;
  nlohmann::ordered_json body;
};

// A GET request of the path with the query values.
inline Request getRequest(const std::string& path, std::map<std::string, std::string> query = {}) {
  Request r;
  r.method = "GET";
  r.path = path;
  r.query = std::move(query);
  return r;
}

// A POST request of the path with the body.
inline Request postRequest(const std::string& path, std::string body) {
  Request r = getRequest(path);
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// The response as its client gets it: a picture file the server sends
// itself (Response::CachedFile) becomes the cacheable bytes of the file as
// it is when the route answers, or 404 with an empty body when the server
// could not open it (a link at its name is not followed); any other
// response as it is.
inline Response asSent(Response response) {
  const auto* picture = std::get_if<Response::CachedFile>(&response.value());
  if (picture == nullptr) return response;
  std::optional<std::string> bytes =
      readWholeFile(picture->path, std::numeric_limits<size_t>::max(), Links::refuse);
  if (!bytes) return Response::empty(404);
  return Response::data(std::move(*bytes), picture->type, 200, true);
}

// Hands the request to the router on the state's main loop; the future holds
// the response once the route gives it, as its client gets it (asSent).
inline std::future<Response> routeOnLoop(AgentState& state, Request request) {
  auto promise = std::make_shared<std::promise<Response>>();
  std::future<Response> answer = promise->get_future();
  state.loop.post([&state, request = std::move(request), promise] {
    route(state, request, [promise](Response response) { promise->set_value(asSent(std::move(response))); });
  });
  return answer;
}

// The status and body of a JSON response; nothing for any other response.
inline std::optional<RouteAnswer> jsonAnswer(const Response& response) {
  const auto* json = std::get_if<Response::JSON>(&response.value());
  if (json == nullptr) return std::nullopt;
  return RouteAnswer{json->status, json->value};
}

// Sets the catalog file, usage statistics in `data` and the pixel work and
// import queues that the routes use; the engine is the caller's. The state's
// loop must be running on another thread.
inline void setUpAgentState(AgentState& state, const std::filesystem::path& catalogPath,
                            const std::filesystem::path& data) {
  state.catalogPath = catalogPath;
  onLoop(state.loop, [&] { state.stats() = std::make_unique<UsageStats>(data / "stats.json", std::nullopt, false); });
  state.pixelWork = std::make_unique<WorkQueue>("quorvin.pixel", 4);
  state.importWork = std::make_unique<WorkQueue>("quorvin.import", 4);
  state.languageModelWork = std::make_unique<WorkQueue>("quorvin.llm", kLanguageModelThreads);
}

// setUpAgentState around an engine that a test fixture owns, with the search
// queue too.
inline void setUpAgentStateOn(AgentState& state, Engine& engine, const std::filesystem::path& catalogPath,
                              const std::filesystem::path& data) {
  state.engine = std::shared_ptr<Engine>(&engine, [](Engine*) {});
  setUpAgentState(state, catalogPath, data);
  state.searchWork = std::make_unique<WorkQueue>("quorvin.search", kSearchThreads);
}

// The keys of a JSON object, in order.
inline std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& entry : object.items()) keys.push_back(entry.key());
  return keys;
}

// The "i" member of each result object, in order.
inline std::vector<int64_t> idsOf(const nlohmann::ordered_json& results) {
  std::vector<int64_t> ids;
  for (const auto& r : results) ids.push_back(r["i"].get<int64_t>());
  return ids;
}

}  // namespace quorvin::test

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/AgentState.h"
#include "http/HTTPServer.h"
#include "platform/EventLoop.h"
#include "platform/WorkQueue.h"

namespace quorvin {

using Request = HTTPServer::Request;
using Response = HTTPServer::Response;
using Respond = HTTPServer::Respond;

// A route's handler: runs on the main loop and answers through `respond`,
// at once or later (after work handed elsewhere has come back to the loop).
using RouteHandler = std::function<void(AgentState&, const Request&, const Respond&)>;

// One row of the route table: the methods it answers, its path, and whether
// the path is a prefix.
struct Route {
  std::vector<std::string> methods;
  std::string path;
  bool prefix = false;
  RouteHandler handler;
};

// The ordered route table; the first row whose method and path match wins.
const std::vector<Route>& routeTable();

// Answers one request of the agent's HTTP server: the first matching row's
// handler, else 404 {"error": "not found"}. Main loop only (checked).
void route(AgentState& state, const Request& request, const Respond& respond);
// The same over a given table.
void route(const std::vector<Route>& table, AgentState& state, const Request& request, const Respond& respond);

// The parameters of a POST body: a JSON object, or no keys at all when the
// body is not JSON, not an object, or nested deeper than kMaxJSONDepth. A key
// whose value does not convert to the asked type reads as absent.
class Body {
 public:
  explicit Body(const std::string& body);
  // The keys of a JSON value that is an object; none for any other value.
  static Body ofValue(nlohmann::json value);
  std::optional<std::string> text(const std::string& key) const;
  // A JSON number whose value is a whole number within 64 bits.
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> real(const std::string& key) const;
  // true, false, or the numbers 0 and 1.
  std::optional<bool> boolean(const std::string& key) const;
  // An array whose every element converts.
  std::optional<std::vector<std::string>> texts(const std::string& key) const;
  std::optional<std::vector<int64_t>> integers(const std::string& key) const;
  // An array whose every element is an object, each read as a body of its own.
  std::optional<std::vector<Body>> objects(const std::string& key) const&;
  // The same, moving the elements out of this body instead of copying them.
  std::optional<std::vector<Body>> objects(const std::string& key) &&;
  bool has(const std::string& key) const;
  const nlohmann::json& object() const { return object_; }

 private:
  Body() = default;
  nlohmann::json object_ = nlohmann::json::object();
};

// Answers shared by every route.
// 400 {"error": "<names>?"}: a required parameter missing or of the wrong type.
Response missingParameter(const std::string& names);
Response notFound();
// 500 {"error": description}.
Response failure(const std::exception& error);
// An error's description as answers show it: `sqlite("<message>")` for the
// catalog's errors, the message of any other.
std::string describe(const std::exception& error);

// Runs `work` on the queue and hands its value to `then` on the loop. `work`
// must not throw (fold failures into the value) and must not touch the
// agent's state: only its captures and the engine, which guards itself.
template <class T>
void onQueue(WorkQueue& queue, EventLoop& loop, std::function<T()> work, std::function<void(T)> then) {
  queue.post([&loop, work = std::move(work), then = std::move(then)]() mutable {
    auto value = std::make_shared<T>(work());
    loop.post([then = std::move(then), value] { then(std::move(*value)); });
  });
}

// Runs `work` on the agent's pixel-work queue (at most 4 at once) and hands
// its value to `then` back on the main loop.
template <class T>
void offMain(AgentState& state, std::function<T()> work, std::function<void(T)> then) {
  onQueue<T>(*state.pixelWork, state.loop, std::move(work), std::move(then));
}

// The same on the agent's import queue (at most 4 at once).
template <class T>
void offMainImport(AgentState& state, std::function<T()> work, std::function<void(T)> then) {
  onQueue<T>(*state.importWork, state.loop, std::move(work), std::move(then));
}

// Runs `answer` on the queue and responds with what it gives back on the
// loop; an exception it throws answers failure(), as one thrown by a route
// on the loop does.
void answerOnQueue(WorkQueue& queue, EventLoop& loop, std::function<Response()> answer, const Respond& respond);
// answerOnQueue on the agent's pixel-work queue.
void answerOffMain(AgentState& state, std::function<Response()> answer, const Respond& respond);

}  // namespace quorvin

// The agent's state over a SearchFixture's engine, its main loop on a thread
// of its own, and requests handed to the router there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "http/Router.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/SearchFixture.h"

namespace quorvin::test {

class SearchRoutes : public SearchFixture {
 protected:
  AgentState& agent() {
    if (!state.engine) setUpAgentStateOn(state, engine(), catalogPath, dir / "data");
    return state;
  }

  // The router's answer, once it comes.
  std::future<Response> send(const Request& request) { return routeOnLoop(agent(), request); }

  // The response within two minutes; a failure of the test otherwise.
  static std::optional<Response> responseOf(std::future<Response>& pending) {
    if (pending.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return pending.get();
  }

  static RouteAnswer answerOf(std::future<Response>& pending) {
    std::optional<Response> response = responseOf(pending);
    if (!response) return {};
    std::optional<RouteAnswer> answer = jsonAnswer(*response);
    if (!answer) {
      ADD_FAILURE() << "not a JSON answer";
      return {};
    }
    return *answer;
  }

  RouteAnswer ask(const Request& request) {
    std::future<Response> pending = send(request);
    return answerOf(pending);
  }

  LoopThread mainLoop;
  AgentState state{mainLoop.loop};
};

}  // namespace quorvin::test

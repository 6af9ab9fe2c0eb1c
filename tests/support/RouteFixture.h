// The agent's state over a SearchFixture engine, its main loop on a thread of
// its own, and requests handed to the router there with their JSON answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/SearchFixture.h"
#include "support/TestSupport.h"

namespace quorvin::test {

class RouteFixture : public SearchFixture {
 protected:
  using Query = std::map<std::string, std::string>;

  // Built on first use, around the fixture's engine, with its files in the data folder.
  AgentState& agent() {
    if (!state.engine) {
      // The fixture owns the engine.
      state.engine = std::shared_ptr<Engine>(&engine(), [](Engine*) {});
      setUpAgentState(state, catalogPath, data);
      state.settingsFile = data / "settings.json";
      state.feedbackFile = data / "feedback.jsonl";
    }
    return state;
  }

  // The router's JSON answer; an empty one (status 0) when none comes.
  RouteAnswer ask(Request request) {
    const std::string asked = request.method + " " + request.path;
    std::future<Response> pending = routeOnLoop(agent(), std::move(request));
    if (!arrives(pending, std::chrono::seconds(120))) {
      ADD_FAILURE() << "no answer to " << asked;
      return {};
    }
    std::optional<RouteAnswer> answer = jsonAnswer(pending.get());
    if (!answer) ADD_FAILURE() << "not a JSON answer to " << asked;
    return answer.value_or(RouteAnswer{});
  }
  RouteAnswer ask(const std::string& method, const std::string& path, const std::string& body = "", Query query = {}) {
    Request request = getRequest(path, std::move(query));
    request.method = method;
    request.body = body;
    return ask(std::move(request));
  }
  RouteAnswer get(const std::string& path, Query query = {}) { return ask(getRequest(path, std::move(query))); }
  RouteAnswer post(const std::string& path, const nlohmann::ordered_json& body) {
    return ask(postRequest(path, body.dump()));
  }

  // Runs `work` on the main loop and waits for it.
  void onLoop(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    state.loop.post([work = std::move(work), done] {
      work();
      done->set_value();
    });
    ASSERT_TRUE(arrives(finished, std::chrono::seconds(60)));
  }

  // A trigger that makes SQLite refuse the statements on the table while `when` holds.
  void refuse(const std::string& event, const std::string& table, const std::string& when = "1") {
    addRefusingTrigger(catalog(), "refuse_" + std::to_string(++triggers_), event, table, when);
  }
  void stopRefusing() {
    for (; triggers_ > 0; --triggers_) {
      CatalogTestAccess::exec(catalog(), "DROP TRIGGER refuse_" + std::to_string(triggers_));
    }
  }

  const std::filesystem::path data = dir / "data";
  LoopThread mainLoop;
  AgentState state{mainLoop.loop};

 private:
  int triggers_ = 0;
};

}  // namespace quorvin::test

// An agent's state wired for its upkeep: a real engine on the generated
// models in a temporary data folder, the upkeep's queues, the usage
// statistics and a main loop on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <type_traits>

#include "agent/Upkeep.h"
#include "http/AgentState.h"
#include "support/EngineFixture.h"
#include "support/IndexerAccess.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/TestSupport.h"

namespace quorvin::test {

struct UpkeepState {
  UpkeepState() {
    setUpAgentState(state, data / "catalog.sqlite", data);
    state.modelsRoot = modelsDir();
    state.benchFile = data / "encoder-bench.json";
    state.engine = makeEngine(state.catalogPath);
    makeUpkeepQueues(state);
  }
  // Runs `work` on the main loop and waits for its value.
  template <class Work>
  auto onLoop(Work work) {
    return test::onLoop(state.loop, std::move(work));
  }

  // Lets the work handed out so far end, then stops the loop: what is
  // still delayed on it (a mount's later jobs) never runs on a state gone.
  ~UpkeepState() {
    waitIdle(state.engine->indexer());
    drain(*state.utilityWork);
    drain(*state.backgroundWork);
    onLoop([] {});
    main.stop();
  }

  Catalog& catalog() { return state.engine->catalog(); }
  Indexer& indexer() { return state.engine->indexer(); }

  TempDir dir;
  const std::filesystem::path data = dir / "data";
  LoopThread main;
  AgentState state{main.loop};
};

}  // namespace quorvin::test

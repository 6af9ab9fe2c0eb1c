#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/Catalog.h"
#include "http/AgentState.h"
#include "http/Router.h"
#include "http/UsageStats.h"
#include "indexer/Watchers.h"
#include "platform/FileReveal.h"
#include "platform/ProcessWatch.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"

namespace quorvin {
namespace {

// The state that changes while the agent runs works on its loop as a plain
// field does.
TEST(AgentState, TheChangingStateIsReadAndWrittenOnItsLoop) {
  test::LoopThread main;
  AgentState state{main.loop};
  test::onLoop(main.loop, [&] {
    state.settings()["faceScan"] = false;
    state.autoScanDisks() = true;
    state.scanFolder() = "/photos";
    state.mergeUndoSeq() = 3;
  });
  EXPECT_TRUE(test::onLoop(main.loop, [&] {
    const AgentState& seen = state;
    return seen.settings() == Settings{{"faceScan", false}} && seen.autoScanDisks() && seen.scanFolder() == "/photos" &&
           seen.mergeUndoSeq() == 3 && !seen.stats() && !seen.reveal();
  }));
}

#if QUORVIN_CHECKS_ON
// Every piece of the changing state, and every operation on the state, stops
// the process when touched from another thread than the one inside its
// loop's run(): the test's own thread while the loop runs elsewhere, a
// worker thread, or any thread before the loop runs at all.
TEST(AgentStateDeathTest, ATouchOffTheMainLoopStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Touch {
    const char* what;
    std::function<void(AgentState&)> touch;
  };
  const std::vector<Touch> touches = {
      {"settings", [](AgentState& s) { s.settings()["speech"] = true; }},
      {"autoScanDisks", [](AgentState& s) { s.autoScanDisks() = true; }},
      {"mergeUndos", [](AgentState& s) { s.mergeUndos().clear(); }},
      {"mergeUndoSeq", [](AgentState& s) { ++s.mergeUndoSeq(); }},
      {"stats", [](AgentState& s) { s.stats().reset(); }},
      {"scanFolder", [](AgentState& s) { s.scanFolder().clear(); }},
      {"statsScanStart", [](AgentState& s) { s.statsScanStart().reset(); }},
      {"parentWatch", [](AgentState& s) { s.parentWatch().reset(); }},
      {"volumes", [](AgentState& s) { s.volumes().reset(); }},
      {"reveal", [](AgentState& s) { s.reveal().reset(); }},
      {"a const read", [](AgentState& s) { static_cast<void>(std::as_const(s).settings().size()); }},
      {"saveSettings", [](AgentState& s) { saveSettings(s); }},
      {"startScan", [](AgentState& s) { startScan(s, "/photos"); }},
      {"filePath", [](AgentState& s) { filePath(s, Catalog::Item{}); }},
      {"fileResolver", [](AgentState& s) { fileResolver(s); }},
      {"a route", [](AgentState& s) { route(s, test::getRequest("/nowhere"), [](Response) {}); }},
  };
  for (const Touch& t : touches) {
    SCOPED_TRACE(t.what);
    {
      test::LoopThread main;
      AgentState state{main.loop};
      EXPECT_DEATH(t.touch(state), "check failed: on the main loop");
      EXPECT_DEATH(std::thread([&] { t.touch(state); }).join(), "check failed: on the main loop");
    }
    EventLoop idle;
    AgentState before{idle};
    EXPECT_DEATH(t.touch(before), "check failed: on the main loop");
  }
}
#endif

}  // namespace
}  // namespace quorvin

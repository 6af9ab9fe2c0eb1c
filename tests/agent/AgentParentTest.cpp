// The agent executable started with QUORVIN_PARENT_PID: it ends itself with
// status 0 at the idle tick (30 s after start) once its parent is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessWatch.h"
#include "support/ForkedChild.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using test::killAndReap;
using test::pausedChild;

constexpr const char* kParentGone = "aplikasi induk sudah tidak ada — engine ikut berhenti";

std::vector<std::string> environmentWithParent(const test::Home& h, pid_t parent) {
  std::vector<std::string> env = h.environment(test::modelsDir());
  env.push_back("QUORVIN_PARENT_PID=" + std::to_string(parent));
  return env;
}

TEST(AgentParent, AParentThatEndedWithoutBeingReapedEndsTheAgentWithStatus0) {
  test::Home h;
  pid_t parent = pausedChild();
  ASSERT_GT(parent, 0);
  test::Agent agent(environmentWithParent(h, parent));
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
  // Ended and left a zombie: its id still answers the null signal.
  ::kill(parent, SIGKILL);
  ASSERT_TRUE(test::waitUntil([&] {
    auto stat = processStat(parent);
    return stat && stat->state == 'Z';
  }));
  EXPECT_TRUE(agent.waitForLine(std::regex(kParentGone), 90s)) << agent.stderrText();
  EXPECT_EQ(agent.exitStatus(), 0);
  ::waitpid(parent, nullptr, 0);
}

TEST(AgentParent, AParentGoneBeforeTheStartEndsTheAgentAtTheFirstTickAndALivingOneKeepsIt) {
  test::Home gone;
  pid_t ended = pausedChild();
  ASSERT_GT(ended, 0);
  killAndReap(ended);
  test::Home living;
  pid_t parent = pausedChild();
  ASSERT_GT(parent, 0);

  test::Agent orphan(environmentWithParent(gone, ended));
  test::Agent child(environmentWithParent(living, parent));
  EXPECT_TRUE(orphan.waitForLine(std::regex(kParentGone), 90s)) << orphan.stderrText();
  EXPECT_EQ(orphan.exitStatus(), 0);
  // The other one, started at the same moment, has passed its first tick a
  // few seconds later and still answers.
  ASSERT_TRUE(child.waitForLine(std::regex("^listening on "))) << child.stderrText();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(test::call(living.port, "GET", "/status").status, 200);
  child.terminate();
  EXPECT_EQ(child.stderrText().find(kParentGone), std::string::npos);
  killAndReap(parent);
}

}  // namespace
}  // namespace quorvin

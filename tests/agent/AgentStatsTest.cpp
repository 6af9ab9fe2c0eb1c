// The usage statistics of the running agent: the user's consent kept across
// a restart, and the start and the resumed scan counted once it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// An event's count summed over every stored day.
int64_t total(const json& stats, const std::string& event) {
  int64_t sum = 0;
  // A day without the event adds 0. The typed default makes value() return a 64-bit integer.
  for (const json& day : stats["days"]) sum += day["counts"].value(event, int64_t{0});
  return sum;
}

TEST(AgentStats, TheStartAndItsScanCountOnceTheUserAgreed) {
  test::Home h;
  const fs::path photos = h.dir / "photos";
  fs::create_directories(photos);
  // A remembered folder makes each start resume a scan, which is the event counted below. The
  // folder is empty, so the scan has nothing to index.
  test::writeFile(h.data / "last_folder.txt", photos.string());
  std::vector<std::string> env = h.environment(test::modelsDir());
  env.push_back("QUORVIN_WORKERS=1");
  {
    test::Agent agent(env);
    ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
    test::Answer before = test::call(h.port, "GET", "/stats");
    EXPECT_EQ(before.status, 200);
    // Consent is null as long as the user has not answered. The agent has already started by now,
    // yet no day is stored.
    EXPECT_EQ(before.body, R"({"consent":null,"queries":false,"days":[]})") << "the start counted nothing";

    test::Answer agreed = test::call(h.port, "POST", "/stats/consent", R"({"consent": true, "queries": true})");
    EXPECT_EQ(agreed.body, R"({"ok":true,"consent":true,"queries":true})");
    EXPECT_EQ(test::call(h.port, "GET", "/rescan").body, R"({"ok":true})");
    // The body names no day, and the count read next is still 1, so this request has removed
    // nothing.
    EXPECT_EQ(test::call(h.port, "POST", "/stats/sent", "{}").body, R"({"ok":true})");
    const json now = test::call(h.port, "GET", "/stats").json;
    EXPECT_EQ(total(now, "scan.start"), 1) << now.dump();
    // Consent does not reach back: this start came before it and stays uncounted, while the rescan
    // asked for afterwards is counted.
    EXPECT_EQ(total(now, "app.open"), 0) << now.dump();
    agent.terminate();
  }
  // Read after the agent has ended, so these are the values that the next start will find on disk.
  const json settings = json::parse(test::readFile(h.data / "settings.json"));
  EXPECT_EQ(settings["statsConsent"], true);
  EXPECT_EQ(settings["statsQueries"], true);

  test::Agent again(env);
  ASSERT_TRUE(again.waitForLine(std::regex("^listening on "))) << again.stderrText();
  const json after = test::call(h.port, "GET", "/stats").json;
  EXPECT_EQ(after["consent"], true);
  EXPECT_EQ(after["queries"], true);
  EXPECT_EQ(total(after, "app.open"), 1) << after.dump();
  // One scan from the first run's rescan, kept on disk, and one from the scan this start resumed.
  // The single app.open is this start alone.
  EXPECT_EQ(total(after, "scan.start"), 2) << "the saved day and the resumed scan: " << after.dump();
  again.terminate();
}

}  // namespace
}  // namespace quorvin

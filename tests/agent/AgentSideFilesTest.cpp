// Hostile files in the data folder of the running agent: JSON nested 100,000
// levels deep, fifos and links to /dev/zero in place of every side file. The
// agent starts, listens and answers, takes each such file as unreadable, and
// what it saves stays small.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

enum class Hostile { deepJSON, fifo, linkToZero };

// Every file of the data folder the agent reads or adds to, besides the catalog.
const std::vector<std::string> kSideFiles = {"settings.json", "encoder-bench.json", "stats.json",     "llm_cache.json",
                                             "hubbank.bin",   "last_folder.txt",    "remap-root.txt", "feedback.jsonl"};

void plant(const fs::path& file, Hostile how) {
  switch (how) {
    case Hostile::deepJSON:
      test::writeFile(file, R"({"x":)" + std::string(100'000, '['));
      break;
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
      break;
    case Hostile::linkToZero:
      fs::create_symlink("/dev/zero", file);
      break;
  }
}

class AgentSideFiles : public ::testing::TestWithParam<Hostile> {};

TEST_P(AgentSideFiles, TheAgentStartsAnswersAndTakesThemAsUnreadable) {
  test::Home h;
  int64_t beach = 0;
  {
    Catalog seed(h.catalog);
    seed.trash().upsertVolume("path:/elsewhere", "Elsewhere", std::nullopt);
    beach = seed.items().upsertItem(
        {"path:/elsewhere", "/trip/beach.jpg", Catalog::Kind::photo, 1'600'000'000, 10, {}, "", "", 0, "", ""});
  }
  for (const std::string& name : kSideFiles) plant(h.data / name, GetParam());

  test::Agent agent(h.environment(test::modelsDir()));
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "), 120s)) << agent.stderrText();
  auto post = [&](const std::string& path, const json& body) { return test::call(h.port, "POST", path, body.dump()); };

  EXPECT_EQ(test::call(h.port, "GET", "/status").status, 200);
  EXPECT_EQ(test::call(h.port, "GET", "/bench/encoder?cached").json, json({{"pending", true}}));
  // The settings saved hold the new choice alone.
  test::Answer saved = post("/settings", {{"faceScan", false}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json["faceScan"], false);
  EXPECT_EQ(test::readFile(h.data / "settings.json"), "{\n  \"faceScan\": false\n}");
  EXPECT_EQ(post("/people/suggest/dismiss", json::object()).status, 200);
  EXPECT_LT(fs::file_size(h.data / "settings.json"), 100u);
  // Feedback is learned even where its record cannot be added to.
  EXPECT_EQ(post("/feedback", {{"q", "laut"}, {"i", beach}}).json, json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.data / "remap-root.txt"))) << "a pending remap is still cleared";
  EXPECT_EQ(test::call(h.port, "GET", "/status").status, 200);
  agent.terminate();

  if (GetParam() == Hostile::fifo) {
    EXPECT_TRUE(fs::is_fifo(h.data / "feedback.jsonl")) << "left as it was";
  } else if (GetParam() == Hostile::linkToZero) {
    EXPECT_TRUE(fs::is_symlink(h.data / "feedback.jsonl")) << "left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentSideFiles,
                         ::testing::Values(Hostile::deepJSON, Hostile::fifo, Hostile::linkToZero),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           switch (info.param) {
                             case Hostile::deepJSON:
                               return std::string("DeepJSON");
                             case Hostile::fifo:
                               return std::string("Fifo");
                             case Hostile::linkToZero:
                               return std::string("LinkToDevZero");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace quorvin

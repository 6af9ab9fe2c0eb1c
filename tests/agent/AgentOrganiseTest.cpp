// Tags, collections, search feedback and learning over the running agent's
// HTTP API, on a catalog seeded before it starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(AgentOrganise, TagsCollectionsAndFeedbackOverHTTP) {
  test::Home h;
  int64_t beach = 0, forest = 0;
  {
    Catalog seed(h.catalog);
    // The volume has no mount path, and neither photo exists on disk. The requests below work from
    // the catalog's rows alone.
    seed.trash().upsertVolume("path:/elsewhere", "Elsewhere", std::nullopt);
    beach = seed.items().upsertItem(
        {"path:/elsewhere", "/trip/beach.jpg", Catalog::Kind::photo, 1'600'000'000, 10, {}, "", "", 0, "", ""});
    forest = seed.items().upsertItem(
        {"path:/elsewhere", "/trip/forest.jpg", Catalog::Kind::photo, 1'600'000'100, 10, {}, "", "", 0, "", ""});
  }
  test::Agent agent(h.environment(test::modelsDir()));
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
  auto post = [&](const std::string& path, const std::string& body) { return test::call(h.port, "POST", path, body); };
  auto get = [&](const std::string& target) { return test::call(h.port, "GET", target).json; };

  // The tag arrives with a blank and a line end around it, and the third id belongs to no item.
  // The request still succeeds, and the next check expects the trimmed tag with a count of 2, not
  // 3.
  EXPECT_EQ(
      post("/tags", json{{"act", "add"}, {"tag", " pantai\n"}, {"items", {beach, forest, forest + 9}}}.dump()).json,
      json({{"ok", true}}));
  EXPECT_EQ(get("/tags"), json::parse(R"({"tags":[{"tag":"pantai","count":2}]})"));
  EXPECT_EQ(get("/status")["version"], 1);
  // Both photos carry the tag and k=1 lets one through: forest.jpg, whose time is 100 seconds
  // later than that of beach.jpg.
  json tagged = get("/tag?t=pantai&k=1");
  ASSERT_EQ(tagged["results"].size(), 1u);
  EXPECT_EQ(tagged["results"][0]["name"], "forest.jpg");
  EXPECT_EQ(tagged["results"][0]["tags"], json::array({"pantai"}));

  test::Answer created = post("/collections", json{{"act", "create"}, {"name", "Trip"}, {"items", {beach}}}.dump());
  ASSERT_EQ(created.status, 200);
  EXPECT_EQ(get("/collection?i=" + created.json["id"].dump())["results"][0]["i"], beach);
  // "TRIP" collides with the "Trip" created above, so collection names are compared without regard
  // to case and a clash answers 409.
  EXPECT_EQ(post("/collections", R"({"act": "create", "name": "TRIP"})").status, 409);

  // A body nested 100,000 levels deep is refused, and the agent goes on answering.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The body is well-formed JSON with a valid q and i, so only the depth of its filters can be the
  // cause of the refusal. It gets the same answer as a body without those fields.
  test::Answer refused =
      post("/feedback", R"({"q": "laut", "i": )" + std::to_string(beach) + R"(, "filters": )" + deep + "}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json, json({{"error", "q, i?"}}));
  // Still the version that followed the tagging: neither the new collection nor the refused
  // feedback has raised it.
  EXPECT_EQ(get("/status")["version"], 1);

  EXPECT_EQ(post("/feedback", json{{"q", "laut/pantai"}, {"i", beach}, {"rank", 2}}.dump()).json, json({{"ok", true}}));
  const std::string line = test::readFile(h.data / "feedback.jsonl");
  // The raw line is searched because the slash must be stored escaped, which a parsed value would
  // no longer show.
  EXPECT_NE(line.find(R"("q":"laut\/pantai")"), std::string::npos) << line;
  // Parsing the whole file as one JSON value also proves that it holds a single record. One
  // written for the refused request would make the parse throw.
  EXPECT_EQ(json::parse(line)["file"], "beach.jpg");
  // Two items are sent but 3 is expected, because the number is the running total: one pair from
  // the feedback above and two from this request.
  EXPECT_EQ(post("/used", json{{"q", "hutan"}, {"items", {forest, beach}}}.dump()).json,
            json({{"ok", true}, {"learned", 3}}));
  EXPECT_EQ(get("/learning"), json({{"count", 3}}));
  // A POST with an empty body clears what was learned, and the count falls from 3 to 0.
  EXPECT_EQ(post("/learning", "").json, json({{"count", 0}}));
  agent.terminate();
}

}  // namespace
}  // namespace quorvin

// Looks of indexed items, on frames made from the look prompts' own
// embeddings, so that each group's best match is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/Encoders.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "search/Engine.h"
#include "search/EngineLooks.h"
#include "search/Looks.h"
#include "search/SearchIndex.h"
#include "support/EngineFixture.h"
#include "support/TestSupport.h"

namespace quorvin {

// The look pass's steps and a call between two, set before it starts.
struct SearchIndexTestAccess {
  // Sets private members of the index without any lock, so call it before another thread starts a
  // pass.
  static void groupSteps(SearchIndex& index, size_t rows, std::function<void(size_t)> between) {
    index.groupStepRows_ = rows;
    index.betweenGroupSteps_ = std::move(between);
  }
};

namespace {

namespace fs = std::filesystem;

using Scores = std::unordered_map<int64_t, std::vector<float>>;

// Runs over the length of a, so b must be at least as long. For unit vectors the result is the
// cosine similarity.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

class Looks : public ::testing::Test {
 protected:
  // Fills prompts in the order of lookDescriptions(), so prompts[g][i] is the embedding of text i
  // in group g. prompt() relies on these matching positions.
  Looks() {
    for (const auto& group : lookDescriptions()) {
      std::vector<std::vector<float>> vectors;
      for (const auto& prompt : group) vectors.push_back(text.embed(prompt, false));
      prompts.push_back(std::move(vectors));
    }
  }

  // Returns the stored embedding of a look prompt, given its exact wording. The parameter hides
  // the encoder member of the same name. An unknown text is recorded as a failure, but the test
  // goes on with an empty vector.
  std::vector<float> prompt(const std::string& text) {
    const auto& groups = lookDescriptions();
    for (size_t g = 0; g < groups.size(); ++g) {
      auto at = std::find(groups[g].begin(), groups[g].end(), text);
      if (at != groups[g].end()) return prompts[g][static_cast<size_t>(at - groups[g].begin())];
    }
    ADD_FAILURE() << "no prompt " << text;
    return {};
  }

  // Per group, the mean over the frames of each frame's best prompt.
  std::vector<float> expectedScores(const std::vector<std::vector<float>>& frames) {
    std::vector<float> scores;
    for (const auto& group : prompts) {
      float sum = 0;
      for (const auto& frame : frames) {
        // -1 is the lowest dot product two unit vectors can have, so the first prompt compared can
        // always take its place.
        float best = -1;
        for (const auto& v : group) best = std::max(best, dot(frame, v));
        sum += best;
      }
      scores.push_back(sum / static_cast<float>(frames.size()));
    }
    return scores;
  }

  // Stores an item with one frame per embedding. A single embedding gets -1 as its frame's first
  // value, while several get 0, 1, 2 and so on. An empty list makes an item without frames, which
  // adds no row to the index.
  int64_t add(Catalog& catalog, const std::string& path, Catalog::Kind kind,
              const std::vector<std::vector<float>>& embeddings) {
    std::vector<Catalog::FrameInput> frames;
    for (size_t i = 0; i < embeddings.size(); ++i) {
      frames.push_back({embeddings.size() == 1 ? -1.0 : static_cast<double>(i), embeddings[i]});
    }
    return catalog.items().upsertItem({"v", path, kind, 1'700'000'000, 10, frames, "", "", 0, "", ""});
  }

  // Opens the catalog at catalogPath with the same text model the fixture embeds with, so frames
  // made by prompt() match the engine's own prompts. Tests fill the catalog in an inner scope,
  // which closes it before this call.
  std::shared_ptr<Engine> engine() {
    ModelPaths models = test::generatedModels();
    models.textEncoder = textModel;
    return Engine::create(catalogPath, models, test::quietOptions());
  }

  // The size check also catches extra items, such as one without frames. A failed ASSERT leaves
  // only this function, not the calling test.
  static void expectScores(const Scores& got, const std::unordered_map<int64_t, std::vector<float>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [id, scores] : want) {
      auto found = got.find(id);
      ASSERT_NE(found, got.end()) << id;
      ASSERT_EQ(found->second.size(), 3u) << id;
      for (size_t g = 0; g < 3; ++g) EXPECT_NEAR(found->second[g], scores[g], 1e-4) << id << " group " << g;
    }
  }

  // Tells the prompts clearly apart, unlike the agent's stand-in text model.
  fs::path textModel = test::modelsDir() / "extra/text_distinct.onnx";
  TextEncoder text{textModel, test::modelsDir() / "siglip2_tokenizer"};
  // Indexed by group, then by prompt within the group. Group 0 is the photo group; groups 1 and 2
  // both count towards asset.
  std::vector<std::vector<std::vector<float>>> prompts;
  test::TempDir dir;
  fs::path catalogPath = dir / "catalog.sqlite";
};

TEST_F(Looks, ClassifiesScoresByTheBetterMadeGroupAgainstThePhotoGroup) {
  struct Case {
    std::vector<float> scores;
    float margin;
    Look look;
  };
  // The larger of scores 1 and 2, less score 0, must exceed the margin to give asset. 0.24 - 0.20
  // = 0.04 stays real at margin 0.05, while 0.19 - 0.20 = -0.01 is asset at margin -0.05. A tie is
  // real, and so is any list that does not hold exactly three scores.
  const Case cases[] = {
      {{0.20f, 0.25f, 0.10f}, 0.0f, Look::asset},      {{0.20f, 0.10f, 0.26f}, 0.0f, Look::asset},
      {{0.20f, 0.20f, 0.20f}, 0.0f, Look::real},       {{0.30f, 0.25f, 0.10f}, 0.0f, Look::real},
      {{0.20f, 0.24f, 0.10f}, 0.05f, Look::real},      {{0.20f, 0.24f, 0.10f}, -0.05f, Look::asset},
      {{0.20f, 0.19f, 0.10f}, -0.05f, Look::asset},    {{0.20f, 0.25f}, 0.0f, Look::real},
      {{0.20f, 0.25f, 0.10f, 0.9f}, 0.0f, Look::real}, {{}, 0.0f, Look::real},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookOf(c.scores, c.margin), c.look) << ::testing::PrintToString(c.scores) << " margin " << c.margin;
  }
}

TEST_F(Looks, TheMarginIsTheWholeTextAsANumber) {
  struct Case {
    const char* text;
    float margin;
  };
  // Spaces on either side, trailing text and values that are not finite all give 0. 1e39 is a
  // valid number but too large for a float, so it gives 0 as well.
  const Case cases[] = {{nullptr, 0.0f}, {"0.05", 0.05f}, {" 0.05", 0.0f}, {"0.05 ", 0.0f},
                        {"abc", 0.0f},   {"", 0.0f},      {"-0.1", -0.1f}, {"1e-2", 0.01f},
                        {"nan", 0.0f},   {"inf", 0.0f},   {"-inf", 0.0f},  {"1e39", 0.0f}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(assetMarginSetting(c.text), c.margin) << (c.text ? c.text : "unset");
  }
  // The engine's margin is the process's setting, read once.
  EXPECT_FLOAT_EQ(Engine::Looks::assetMargin(), assetMarginSetting(std::getenv("QUORVIN_LOOK_MARGIN")));
  EXPECT_EQ(Engine::Looks::look({0.20f, 0.25f, 0.10f}), lookOf({0.20f, 0.25f, 0.10f}, Engine::Looks::assetMargin()));
}

TEST_F(Looks, RawValues) {
  EXPECT_EQ(lookFromRawValue("real"), Look::real);
  EXPECT_EQ(lookFromRawValue("asset"), Look::asset);
  // Matching is exact: other capitals, a trailing space or an empty text give no look instead of a
  // default.
  for (const char* other : {"", "Real", "ASSET", "photo", "real "}) EXPECT_EQ(lookFromRawValue(other), std::nullopt);
  EXPECT_EQ(rawValue(Look::real), "real");
  EXPECT_EQ(rawValue(Look::asset), "asset");
}

TEST_F(Looks, ScoresEveryIndexedItemAgainstTheThreePromptGroups) {
  // The group order matters as much as the sizes, since scores are read by position: index 0 for
  // photos, 1 and 2 for the others.
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].size(), 16u);
  EXPECT_EQ(prompts[1].size(), 21u);
  EXPECT_EQ(prompts[2].size(), 6u);
  // Each of the first three items is a single prompt from a different group. The fourth has one
  // frame from the photo group and one from another, so its scores are true averages over two
  // frames.
  const std::vector<std::vector<float>> selfie{prompt("a selfie")}, logo{prompt("a logo")},
      screenshot{prompt("a screenshot of an app")}, mixed{prompt("a photo of food"), prompt("a cartoon")};
  int64_t photoID, graphicID, screenshotID, videoID, otherID;
  {
    Catalog catalog(catalogPath);
    catalog.trash().upsertVolume("v", "v", std::nullopt);
    photoID = add(catalog, "/selfie.jpg", Catalog::Kind::photo, selfie);
    graphicID = add(catalog, "/logo.png", Catalog::Kind::photo, logo);
    screenshotID = add(catalog, "/screen.png", Catalog::Kind::photo, screenshot);
    videoID = add(catalog, "/clip.mp4", Catalog::Kind::video, mixed);
    // Has no frames and therefore no scores; the checks below expect it in neither look.
    otherID = add(catalog, "/notes.pdf", Catalog::Kind::other, {});
  }
  auto engine = this->engine();
  Scores scores = engine->looks().lookScores();
  expectScores(scores, {{photoID, expectedScores(selfie)},
                        {graphicID, expectedScores(logo)},
                        {screenshotID, expectedScores(screenshot)},
                        {videoID, expectedScores(mixed)}});
  // A frame that is one of the prompts matches its own group best.
  EXPECT_NEAR(scores[photoID][0], 1.0f, 1e-4);
  EXPECT_NEAR(scores[graphicID][1], 1.0f, 1e-4);
  EXPECT_NEAR(scores[screenshotID][2], 1.0f, 1e-4);

  auto looks = engine->looks().looks();
  EXPECT_EQ(looks.size(), 4u);
  EXPECT_EQ(looks[photoID], Look::real);
  EXPECT_EQ(looks[graphicID], Look::asset);
  EXPECT_EQ(looks[screenshotID], Look::asset);
  // The mixed video has no obvious look, so the expected one is worked out from its averaged
  // scores with the engine's margin.
  EXPECT_EQ(looks[videoID], Engine::Looks::look(expectedScores(mixed)));
  EXPECT_EQ(looks.count(otherID), 0u);

  std::unordered_set<int64_t> real, asset;
  // Sorts the ids by look, so that itemIDs() must agree with looks() for both values and together
  // they cover every scored item.
  for (const auto& [id, look] : looks) (look == Look::real ? real : asset).insert(id);
  EXPECT_EQ(engine->looks().itemIDs(Look::real), real);
  EXPECT_EQ(engine->looks().itemIDs(Look::asset), asset);
  EXPECT_TRUE(real.count(photoID));
  EXPECT_FALSE(real.count(otherID) || asset.count(otherID));
}

// The looks of listed items, asked while the pass over every row is held
// between two of its steps, come from their own rows and equal the pass's;
// a search meanwhile answers as after it.
TEST_F(Looks, ListedItemsLooksWhileThePassIsHeldEqualThePasssLooks) {
  // Frame counts of 1, 2, 3 and 2 give the items different numbers of rows, so steps of two rows
  // cannot line up with every item's rows.
  const std::vector<std::vector<float>> selfie{prompt("a selfie")}, logo{prompt("a logo")},
      screenshot{prompt("an icon"), prompt("a screenshot of an app")},
      clip{prompt("a photo of food"), prompt("a cartoon"), prompt("a logo")},
      reel{prompt("a landscape photograph"), prompt("a photo of a street")};
  std::vector<int64_t> ids;
  {
    Catalog catalog(catalogPath);
    catalog.trash().upsertVolume("v", "v", std::nullopt);
    ids.push_back(add(catalog, "/selfie.jpg", Catalog::Kind::photo, selfie));
    ids.push_back(add(catalog, "/clip.mp4", Catalog::Kind::video, clip));
    ids.push_back(add(catalog, "/logo.png", Catalog::Kind::photo, logo));
    ids.push_back(add(catalog, "/screen.png", Catalog::Kind::photo, screenshot));
    ids.push_back(add(catalog, "/reel.mp4", Catalog::Kind::video, reel));
    ids.push_back(add(catalog, "/notes.pdf", Catalog::Kind::other, {}));
  }
  // An id that belongs to no item. Like the item without frames, it must be left out of the result
  // without disturbing the others.
  ids.push_back(ids.back() + 100);  // no item
  auto engine = this->engine();
  const std::vector<float> query = text.embed("a photo of a street", false);
  // Taken before the pass starts, as the baseline for the same search made while the pass is held.
  const auto hits = engine->index().searchZ(query, {}, 10);
  ASSERT_EQ(hits.size(), 5u);
  auto searchedIDs = [&] {
    std::vector<int64_t> found;
    for (const auto& r : engine->search("a photo of a street", {}, 10, false).results) found.push_back(r.item.id);
    return found;
  };

  // held tells the test that the pass has reached step 2, and released lets the pass go on. Both
  // can be set only once; a second set_value() would throw.
  std::promise<void> held, released;
  std::shared_future<void> release = released.get_future().share();
  std::vector<size_t> steps;
  // Runs on the pass's thread and captures locals by reference, so these must outlive the pass.
  // steps is written there and read here only after join(), which keeps the two threads from
  // touching it at once.
  SearchIndexTestAccess::groupSteps(engine->index(), 2, [&](size_t step) {
    steps.push_back(step);
    if (step == 2) {
      held.set_value();
      release.wait();
    }
  });
  std::thread pass([&] { engine->looks().prepare(); });
  // From here until released is set, the pass stands still with its result unfinished. If one of
  // the next three calls waited for the pass, the test would hang rather than fail, since the
  // release comes after them.
  held.get_future().wait();
  const auto whileHeld = engine->looks().looks(ids);
  const auto hitsWhileHeld = engine->index().searchZ(query, {}, 10);
  const auto searchedWhileHeld = searchedIDs();
  released.set_value();
  pass.join();
  // The rows are 1 + 3 + 1 + 2 + 2 = 9, as the item without frames adds none. Two a step makes
  // five steps, the last with one row, and so four calls in between.
  EXPECT_EQ(steps, (std::vector<size_t>{1, 2, 3, 4}));  // 9 rows, 2 a step

  const auto all = engine->looks().looks();
  EXPECT_EQ(all.size(), 5u);
  // Equal maps mean the same ids as well as the same looks: the unknown id and the item without
  // frames are absent from both.
  EXPECT_EQ(whileHeld, all);
  EXPECT_EQ(engine->looks().looks(ids), all);  // now from the filled cache
  EXPECT_EQ(hitsWhileHeld, hits);
  EXPECT_EQ(searchedWhileHeld, searchedIDs());
  EXPECT_FALSE(searchedWhileHeld.empty());
  // ids follows the order of the add() calls: 0 selfie, 1 clip, 2 logo, 3 screen, 4 reel. The clip
  // mixes groups, so its look is computed instead of written out.
  EXPECT_EQ(all.at(ids[0]), Look::real);
  EXPECT_EQ(all.at(ids[2]), Look::asset);
  EXPECT_EQ(all.at(ids[1]), Engine::Looks::look(expectedScores(clip)));
  EXPECT_EQ(all.at(ids[4]), Look::real);
  // Each item's scores, however many frames it has, are those of the pass.
  const Scores scores = engine->looks().lookScores();
  for (const auto& [id, look] : all) EXPECT_EQ(Engine::Looks::look(scores.at(id)), look) << id;
}

TEST_F(Looks, ScoresAreKeptWhileTheIndexKeepsItsRowCount) {
  int64_t graphicID;
  {
    Catalog catalog(catalogPath);
    catalog.trash().upsertVolume("v", "v", std::nullopt);
    add(catalog, "/selfie.jpg", Catalog::Kind::photo, {prompt("a selfie")});
    graphicID = add(catalog, "/logo.png", Catalog::Kind::photo, {prompt("a logo")});
  }
  auto engine = this->engine();
  // A copy, so it keeps the first result for comparison whatever the engine recomputes later.
  const Scores first = engine->looks().lookScores();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(engine->looks().looks()[graphicID], Look::asset);

  // One row out and one row in: the same count, so the old scores stay.
  engine->index().remove(graphicID);
  // Two rows less one plus one is two again, so the cached scores still count as current. The
  // removed item therefore keeps its look, and item 900 has none yet.
  engine->index().append(900, {Catalog::Frame{1, 900, -1, prompt("a selfie")}});
  EXPECT_EQ(engine->looks().lookScores(), first);
  EXPECT_EQ(engine->looks().itemIDs(Look::asset), std::unordered_set<int64_t>{graphicID});

  // One more row: computed again over what the index holds now.
  engine->index().append(901, {Catalog::Frame{2, 901, -1, prompt("a cartoon")}});
  // The index now has three rows, which no longer matches the cached count. The new pass drops the
  // removed item and scores 900 and 901 together, though only the second append changed the count.
  Scores now = engine->looks().lookScores();
  EXPECT_EQ(now.size(), 3u);
  EXPECT_EQ(now.count(graphicID), 0u);
  EXPECT_EQ(engine->looks().itemIDs(Look::asset), std::unordered_set<int64_t>{901});
  EXPECT_EQ(engine->looks().looks()[900], Look::real);
}

TEST_F(Looks, AnEmptyIndexHasNoLooks) {
  auto engine = this->engine();
  EXPECT_TRUE(engine->looks().lookScores().empty());
  EXPECT_TRUE(engine->looks().looks().empty());
  EXPECT_TRUE(engine->looks().itemIDs(Look::real).empty());
  EXPECT_TRUE(engine->looks().itemIDs(Look::asset).empty());
  // The prompts were embedded even though there was nothing to score. This separates an empty
  // index from prompts that failed, where the results are just as empty.
  EXPECT_TRUE(EngineTestAccess::hasLookPrompts(*engine));
}

TEST_F(Looks, PromptsThatCannotBeEmbeddedGiveNoLooksAndAreTriedAgain) {
  const fs::path broken = test::modelsDir() / "bad/text_no_embedding.onnx";
  // A hub bank that fits the broken model, so that the engine can start.
  test::writeHubBankFor(broken, dir.path(), 0.0f);
  {
    Catalog catalog(catalogPath);
    catalog.trash().upsertVolume("v", "v", std::nullopt);
    // Embedded with the fixture's working encoder, so the index does hold a row and the empty
    // results below can only come from the missing prompts.
    add(catalog, "/logo.png", Catalog::Kind::photo, {prompt("a logo")});
  }
  ModelPaths models = test::generatedModels();
  models.textEncoder = broken;
  auto engine = Engine::create(catalogPath, models, test::quietOptions());
  // The second round shows that the first failure leaves nothing behind: no empty scores taken for
  // a finished pass and no prompts marked as present. Each call still returns an empty result
  // instead of throwing.
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(engine->looks().lookScores().empty()) << call;
    EXPECT_TRUE(engine->looks().itemIDs(Look::asset).empty()) << call;
    EXPECT_TRUE(engine->looks().itemIDs(Look::real).empty()) << call;
    EXPECT_FALSE(EngineTestAccess::hasLookPrompts(*engine)) << call;
  }
}

}  // namespace
}  // namespace quorvin

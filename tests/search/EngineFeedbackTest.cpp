// Feedback marks under the learning text of their query, their cache, the
// re-ranking of hits by marks of the same or a similar query, and a search
// that lists an item only because it was marked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/OrganiserStore.h"
#include "search/Engine.h"
#include "search/EngineFeedback.h"
#include "support/SearchFixture.h"

namespace quorvin {
namespace {

using test::axisEmbedding;
using test::pathsOf;
using test::withSimilarity;
using Hits = std::vector<SearchIndex::ZHit>;
using Strings = std::vector<std::string>;

TEST(FeedbackSettings, LearnFromTakesANumberWithinItsRangeOnly) {
  // The whole text must be a number: a leading space, trailing letters or an empty text give the
  // default 0.96, as does no setting at all. The range runs from -1, which is taken, to just below
  // 0.995. "0.99499999" is refused because, as a float, it rounds to the same value as 0.995.
  const std::pair<const char*, float> cases[] = {
      {nullptr, 0.96f},
      {"0.9", 0.9f},
      {"-1", -1.0f},
      {"0.994", 0.994f},
      {"0", 0.0f},
      {" 0.9", 0.96f},
      {"0.9x", 0.96f},
      {"", 0.96f},
      {"abc", 0.96f},
      // The weight divides by 0.995 - learnFrom: from there on it would divide
      // by zero or turn the sign of every mark.
      {"0.995", 0.96f},
      {"0.99499999", 0.96f},
      {"1", 0.96f},
      {"2", 0.96f},
      {"-1.5", 0.96f},
      {"nan", 0.96f},
      {"NAN", 0.96f},
      {"inf", 0.96f},
      {"-inf", 0.96f},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(Engine::Feedback::learnFromSetting(text), want) << (text ? text : "unset");
}

class Feedback : public test::SearchFixture {
 protected:
  // Reads the rows straight from the catalog, past the marks the engine keeps in memory, so a test
  // can compare the two.
  std::vector<Catalog::Feedback> stored() { return catalog().organiser().allFeedback(); }
};

TEST_F(Feedback, AMarkIsStoredUnderTheQueryWithoutNamesAndKindWordNormalised) {
  int64_t item = add({.path = "/a.jpg", .frames = {axisEmbedding(1)}});
  // The name has to belong to a person in the catalog before the queries below can lose it.
  person("Ani", {item});
  struct Case {
    const char* query;
    std::optional<std::string> text;
  };
  // What is left after a person's name, a kind word such as "foto" or "video", punctuation and
  // extra spaces are gone is the learning text, in lower case and with "cewe" turned into
  // "perempuan". If nothing is left, as for "Ani" alone, there is no text to learn under.
  const Case cases[] = {
      {"foto Ani kucing!", "kucing"},
      {"video cewe lucu", "perempuan lucu"},
      {"Kucing  di Pantai", "kucing di pantai"},
      {"Ani", std::nullopt},
      {"Ani dan Ani", "ani"},  // only the first run of a name comes out
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts with no marks, so the single row expected below can only come from this
    // query.
    engine().feedback().clearFeedback();
    engine().feedback().recordFeedback(c.query, item, 1);
    auto rows = stored();
    if (!c.text) {
      // A query without a learning text stores no row and has no vector either; the checks further
      // down would read a row that does not exist.
      EXPECT_TRUE(rows.empty()) << c.query;
      EXPECT_FALSE(engine().feedback().learningVector(c.query)) << c.query;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.query;
    EXPECT_EQ(rows[0].query, *c.text);
    // The stored vector belongs to the learning text, not to the query as typed; otherwise "foto
    // Ani kucing!" and "kucing" would carry different vectors for one text.
    EXPECT_LT(test::maxDifference(rows[0].embedding, vec(*c.text)), 1e-6) << c.query;
    EXPECT_EQ(rows[0].itemID, item);
    EXPECT_EQ(rows[0].signal, 1);
  }
  // One mark per learning text and item: the newest replaces the older.
  engine().feedback().recordFeedback("foto ani Kucing", item, 1);
  // Both queries come down to "kucing", so this -1 takes the place of the +1 above instead of
  // standing beside it.
  engine().feedback().recordFeedback("kucing", item, -1);
  EXPECT_EQ(engine().feedback().feedbackCount(), 1);
  EXPECT_EQ(stored().at(0).signal, -1);
  engine().feedback().clearFeedback();
  EXPECT_EQ(engine().feedback().feedbackCount(), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Feedback, TheMarksAreReadOnceAndAgainAfterEachChange) {
  int64_t item = add({.path = "/a.jpg", .frames = {axisEmbedding(1)}});
  EXPECT_EQ(engine().feedback().feedbackCount(), 0);
  // This row goes around the engine, which has already read its marks for the count above and so
  // still answers 0. Only the mark recorded through the engine makes it read again, and then it
  // finds both rows.
  catalog().organiser().addFeedback("behind the engine's back", {1, 0}, item, 1);
  EXPECT_EQ(engine().feedback().feedbackCount(), 0);
  engine().feedback().recordFeedback("kucing", item, 1);
  EXPECT_EQ(engine().feedback().feedbackCount(), 2);
  engine().feedback().clearFeedback();
  EXPECT_EQ(engine().feedback().feedbackCount(), 0);
}

// Items a, b, c near the query (the index's three hits), m and n further
// away, and bare without frames.
class Learning : public Feedback {
 protected:
  void SetUp() override {
    a = add({.path = "/a.jpg", .frames = {withSimilarity(q, 0.9, 1)}});
    b = add({.path = "/b.jpg", .frames = {withSimilarity(q, 0.8, 2)}});
    c = add({.path = "/c.jpg", .frames = {withSimilarity(q, 0.7, 3)}});
    m = add({.path = "/m.jpg", .frames = {withSimilarity(q, 0.2, 4)}});
    n = add({.path = "/n.jpg", .frames = {withSimilarity(q, 0.1, 5)}});
    bare = add({.path = "/bare.jpg"});
    // The limit of 3 leaves m and n out of the hits although they have a z of their own. The
    // second, wide search keeps those values in z for the tests; bare has no frames and so never
    // gets one.
    hits = engine().index().searchZ(q, {}, 3);
    for (const auto& hit : engine().index().searchZ(q, {}, 100)) z[hit.itemID] = hit.z;
  }

  struct Mark {
    std::string query;
    std::vector<float> embedding;
    int64_t item;
    int64_t signal;
  };
  // The hits re-ranked with only these marks stored.
  Hits learn(const std::vector<Mark>& marks, const std::string& text = "zzz qqq",
             const std::optional<std::unordered_set<int64_t>>& allowed = std::nullopt) {
    // The clearing has to go through the engine and come first: it drops the marks held in memory,
    // so applyLearning reads the rows that are then written directly to the catalog.
    engine().feedback().clearFeedback();
    for (const auto& mark : marks)
      catalog().organiser().addFeedback(mark.query, mark.embedding, mark.item, mark.signal);
    return engine().feedback().applyLearning(hits, q, text, {}, allowed);
  }

  std::vector<float> q = axisEmbedding(100);
  int64_t a = 0, b = 0, c = 0, m = 0, n = 0, bare = 0;
  Hits hits;
  std::map<int64_t, float> z;
};

TEST_F(Learning, EachCountedMarkMovesItsItemByWeightAndSignal) {
  ASSERT_EQ(hits.size(), 3u);
  struct Case {
    const char* what;
    std::vector<Mark> marks;
    std::string text;
    // An item that is not listed here must keep its z.
    std::map<int64_t, float> boost;  // the change of z per listed item
  };
  // A full positive mark adds 2.5 and a negative one takes off 4.0, so both on one item give -1.5;
  // the signal multiplies, so 2 gives 5.0. Vectors count from a similarity of 0.96 and fully from
  // 0.995: 0.9775 weighs (0.9775 - 0.96) / (0.995 - 0.96) = 0.5, which makes 1.25. Queries with
  // the same content words count fully even if their vectors have different lengths and cannot be
  // compared.
  const Case cases[] = {
      {"no marks", {}, "zzz qqq", {}},
      {"same content words, another length", {{"kucing di pantai", {1, 0, 0}, c, 1}}, "Pantai, kucing!", {{c, 2.5f}}},
      {"a joining word more", {{"kucing pantai", q, c, 1}}, "kucing di pantai", {{c, 2.5f}}},
      {"negative", {{"x", q, a, -1}}, "zzz qqq", {{a, -4.0f}}},
      {"both on one item", {{"x", q, a, 1}, {"y", q, a, -1}}, "zzz qqq", {{a, -1.5f}}},
      {"similar query counts half", {{"x", withSimilarity(q, 0.9775, 7), b, 1}}, "zzz qqq", {{b, 1.25f}}},
      {"close query counts fully", {{"x", withSimilarity(q, 0.999, 7), b, 1}}, "zzz qqq", {{b, 2.5f}}},
      {"signal 2", {{"x", q, b, 2}}, "zzz qqq", {{b, 5.0f}}},
      {"too far", {{"x", withSimilarity(q, 0.95, 7), b, 1}}, "zzz qqq", {}},
      {"another length", {{"x", {1, 0}, b, 1}}, "zzz qqq", {}},
      {"different content words", {{"kucing", q, b, 1}}, "anjing", {{b, 2.5f}}},
  };
  for (const auto& k : cases) {
    Hits got = learn(k.marks, k.text);
    ASSERT_EQ(got.size(), 3u) << k.what;
    for (const auto& hit : got) {
      // Looked up by item, since a boost can change the order: a, first among the hits, may fall
      // behind after -4.0.
      auto before = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.itemID == hit.itemID; });
      ASSERT_NE(before, hits.end());
      float boost = k.boost.count(hit.itemID) ? k.boost.at(hit.itemID) : 0.0f;
      EXPECT_NEAR(hit.z, before->z + boost, 1e-3) << k.what << " item " << hit.itemID;
      // Marks move only z; the score stays the plain similarity.
      EXPECT_EQ(hit.score, before->score);
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.z > y.z; }))
        << k.what;
    // Without a counted mark the list must come back identical, order included.
    if (k.boost.empty()) {
      EXPECT_EQ(got, hits) << k.what;
    }
  }
}

TEST_F(Learning, PositivelyMarkedItemsMissingFromTheHitsAreFetchedWhenAllowed) {
  auto ids = [](const Hits& list) {
    std::vector<int64_t> out;
    for (const auto& hit : list) out.push_back(hit.itemID);
    return out;
  };
  // Three marks on items outside the hits: m is fetched, n is not because its mark is negative,
  // and bare is not because it has no frames to rank.
  const std::vector<Mark> marks{{"x", q, m, 1}, {"x", q, n, -1}, {"x", q, bare, 1}};
  Hits got = learn(marks);
  EXPECT_EQ(ids(got), (std::vector<int64_t>{m, a, b, c}));
  EXPECT_NEAR(got[0].z, z.at(m) + 2.5f, 1e-4);
  EXPECT_EQ(ids(learn(marks, "zzz qqq", std::unordered_set<int64_t>{a, b, c})), (std::vector<int64_t>{a, b, c}));
  // The allowed set decides only which marked items may be fetched. The hits a, b and c stay
  // although this set does not name them.
  EXPECT_EQ(ids(learn(marks, "zzz qqq", std::unordered_set<int64_t>{m})), (std::vector<int64_t>{m, a, b, c}));
}

TEST_F(Feedback, ASearchListsAMarkedItemItWouldNotHaveFoundAndDropsARejectedOne) {
  const auto q = normalizedVec("kucing");
  for (int i = 0; i < 10; ++i) {
    add({.path = "/t" + std::to_string(i) + ".jpg", .frames = {withSimilarity(q, 0.9 - 0.01 * i, 10 + i)}});
  }
  int64_t marked = add({.path = "/marked.jpg", .frames = {withSimilarity(q, 0.5, 30)}});
  for (int i = 0; i < 20; ++i) add({.path = "/far" + std::to_string(i) + ".jpg", .frames = {axisEmbedding(40 + i)}});
  // The z before any mark, to which the boost is added in the check below.
  float markedZ = 0;
  for (const auto& hit : engine().index().searchZ(q, {}, 100)) {
    if (hit.itemID == marked) markedZ = hit.z;
  }

  EXPECT_EQ(pathsOf(search("kucing", {}, 2).results), (Strings{"/t0.jpg", "/t1.jpg"}));
  // "foto kucing" has the same learning text as the search for "kucing", so the mark counts fully.
  // Its 2.5 lifts the item from behind ten closer ones to the first place.
  engine().feedback().recordFeedback("foto kucing", marked, 1);
  auto out = search("kucing", {}, 2);
  EXPECT_EQ(pathsOf(out.results), (Strings{"/marked.jpg", "/t0.jpg"}));
  EXPECT_NEAR(*out.results.at(0).z, markedZ + 2.5f, 1e-4);
  EXPECT_NEAR(*out.results.at(0).score, 0.5f, 1e-4);

  // The second result is /t0.jpg, as checked above. The negative mark pushes it down, and /t1.jpg
  // takes its place.
  engine().feedback().recordFeedback("kucing", search("kucing", {}, 2).results.at(1).item.id, -1);
  EXPECT_EQ(pathsOf(search("kucing", {}, 2).results), (Strings{"/marked.jpg", "/t1.jpg"}));
  // Marks add hits, never results beyond the limit.
  EXPECT_TRUE(search("kucing", {}, 0).results.empty());
  EXPECT_TRUE(search("kucing", {}, -1).results.empty());
}

TEST_F(Feedback, SearchesGoOnWhileMarksAreRecordedAndCleared) {
  const auto q = normalizedVec("kucing");
  int64_t best = add({.path = "/best.jpg", .frames = {withSimilarity(q, 0.9, 1)}});
  for (int i = 0; i < 8; ++i) add({.path = "/o" + std::to_string(i) + ".jpg", .frames = {axisEmbedding(10 + i)}});
  int round = 0;
  int failures = test::runConcurrently(
      4, 15,
      [&](int, int) {
        auto out = search("kucing", {}, 3);
        // Holds in either state of the marks: nine items fill the limit of 3, and the best one
        // leads with or without its mark. A search that fails here has met a half-made change.
        return out.results.size() == 3 && out.results[0].item.id == best;
      },
      [&] {
        if (++round % 2) {
          engine().feedback().recordFeedback("kucing", best, 1);
        } else {
          engine().feedback().clearFeedback();
        }
      });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quorvin

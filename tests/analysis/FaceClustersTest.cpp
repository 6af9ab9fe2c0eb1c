// Face clusters: assignment at the threshold, the ids the person callback
// gives, vector lengths, merge suggestions (block-wise against a plain all-pairs count),
// merge, remove, load and concurrent assignment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>

#include "analysis/Faces.h"
#include "catalog/Catalog.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Assignment = FaceClusters::Assignment;
using Suggestion = FaceClusters::Suggestion;

// Unit vector along axis k of n dimensions.
std::vector<float> axis(int k, size_t n = 4) {
  std::vector<float> v(n, 0.0f);
  v[k] = 1.0f;
  return v;
}

// A unit vector whose similarity to axis(0) is exactly s.
std::vector<float> at(float s) { return {s, std::sqrt(1.0f - s * s), 0.0f, 0.0f}; }

// A person-id source counting its calls.
struct People {
  int64_t next = 100;
  int calls = 0;
  std::function<int64_t()> newID() {
    return [this] {
      ++calls;
      return next++;
    };
  }
};

std::function<int64_t()> never() {
  return []() -> int64_t { throw std::logic_error("no new person expected"); };
}

TEST(FaceClusters, FirstFaceFoundsAPersonAndFixesTheLength) {
  FaceClusters clusters;
  People people;
  EXPECT_EQ(clusters.assign(axis(0), people.newID()), (Assignment{100, true, -1.0f}));
  EXPECT_EQ(clusters.faceCount(), 1u);
  EXPECT_EQ(clusters.count(), 1u);
  // Another length is compared with nothing and stored nowhere.
  EXPECT_EQ(clusters.assign(axis(0, 8), people.newID()), (Assignment{101, true, -1.0f}));
  EXPECT_EQ(clusters.assign({}, people.newID()), (Assignment{102, true, -1.0f}));
  EXPECT_EQ(clusters.faceCount(), 1u);
  EXPECT_EQ(people.calls, 3);
}

TEST(FaceClusters, JoinsFromTheThresholdOn) {
  struct Case {
    float sim;
    bool joins;
  };
  for (Case c : {Case{1.0f, true}, Case{0.5f, true}, Case{0.4999f, false}, Case{0.0f, false}}) {
    FaceClusters clusters;
    People people;
    clusters.load({{7, axis(0)}, {8, axis(2)}});
    Assignment got = clusters.assign(at(c.sim), people.newID());
    EXPECT_EQ(got.sim, c.sim) << c.sim;
    EXPECT_EQ(got.isNew, !c.joins) << c.sim;
    EXPECT_EQ(got.person, c.joins ? 7 : 100) << c.sim;
    EXPECT_EQ(people.calls, c.joins ? 0 : 1) << c.sim;
    EXPECT_EQ(clusters.faceCount(), 3u);
    // The face is stored under the person it was given.
    EXPECT_EQ(clusters.assign(at(c.sim), never()).person, got.person) << c.sim;
  }
}

TEST(FaceClusters, TheEarlierStoredFaceWinsATie) {
  FaceClusters clusters;
  clusters.load({{4, axis(1)}, {9, axis(0)}, {3, axis(0)}});
  EXPECT_EQ(clusters.assign(axis(0), never()), (Assignment{9, false, 1.0f}));
}

TEST(FaceClusters, AFaceIsStoredUnderWhateverIDTheCallbackGives) {
  struct Case {
    const char* name;
    int64_t id;
  };
  for (const Case& c : {Case{"a failed creation", -1}, Case{"zero", 0}, Case{"a person", 42}}) {
    SCOPED_TRACE(c.name);
    FaceClusters clusters;
    clusters.load({{5, axis(0)}});
    EXPECT_EQ(clusters.assign(axis(1), [&] { return c.id; }), (Assignment{c.id, true, 0.0f}));
    EXPECT_EQ(clusters.faceCount(), 2u);
    EXPECT_EQ(clusters.count(), 2u);
    // The same face again joins that id.
    EXPECT_EQ(clusters.assign(axis(1), never()), (Assignment{c.id, false, 1.0f}));
    EXPECT_EQ(clusters.faceCount(), 3u);
  }

  // A callback that throws stores nothing; the exception passes on.
  FaceClusters clusters;
  clusters.load({{5, axis(0)}});
  EXPECT_THROW(clusters.assign(axis(1), []() -> int64_t { throw std::runtime_error("insert failed"); }),
               std::runtime_error);
  EXPECT_EQ(clusters.faceCount(), 1u);
  People people;
  EXPECT_EQ(clusters.assign(axis(1), people.newID()), (Assignment{100, true, 0.0f}));
}

TEST(FaceClusters, TheFirstVectorEverStoredFixesTheLengthForGood) {
  FaceClusters clusters;
  clusters.load({{1, {}}, {2, axis(0, 512)}, {3, axis(1, 512)}, {4, axis(0, 256)}});
  EXPECT_EQ(clusters.faceCount(), 2u);
  EXPECT_EQ(clusters.assign(axis(1, 512), never()), (Assignment{3, false, 1.0f}));

  // A later load of another length replaces the faces and stores none of its
  // own; rows of the fixed length still go in.
  clusters.load({{5, axis(0, 256)}, {6, axis(1, 256)}});
  EXPECT_EQ(clusters.faceCount(), 0u);
  People people;
  EXPECT_EQ(clusters.assign(axis(1, 256), people.newID()), (Assignment{100, true, -1.0f}));
  EXPECT_EQ(clusters.faceCount(), 0u);
  clusters.load({{5, axis(0, 256)}, {7, axis(1, 512)}});
  EXPECT_EQ(clusters.faceCount(), 1u);
  EXPECT_EQ(clusters.assign(axis(1, 512), never()), (Assignment{7, false, 1.0f}));

  // Emptied by removals, the clusters keep the length.
  clusters.remove(7);
  EXPECT_EQ(clusters.faceCount(), 0u);
  EXPECT_EQ(clusters.assign(axis(2, 128), people.newID()), (Assignment{101, true, -1.0f}));
  EXPECT_EQ(clusters.faceCount(), 0u);
  EXPECT_EQ(clusters.assign(axis(2, 512), people.newID()), (Assignment{102, true, -1.0f}));
  EXPECT_EQ(clusters.assign(axis(2, 512), never()), (Assignment{102, false, 1.0f}));

  // An empty load sets no length.
  FaceClusters fresh;
  fresh.load({{1, {}}});
  fresh.load({});
  EXPECT_EQ(fresh.faceCount(), 0u);
  fresh.load({{8, axis(0, 256)}});
  EXPECT_EQ(fresh.assign(axis(0, 256), never()), (Assignment{8, false, 1.0f}));
}

TEST(FaceClusters, MergeAndRemoveRelabelAndForgetFaces) {
  FaceClusters clusters;
  clusters.load({{1, axis(0)}, {2, axis(1)}, {1, axis(2)}, {3, axis(3)}});
  clusters.merge(1, 1);
  clusters.remove(42);
  EXPECT_EQ(clusters.faceCount(), 4u);
  EXPECT_EQ(clusters.count(), 3u);

  clusters.merge(1, 3);
  EXPECT_EQ(clusters.count(), 2u);
  EXPECT_EQ(clusters.assign(axis(2), never()).person, 3);
  EXPECT_EQ(clusters.assign(axis(0), never()).person, 3);

  // Removing a person keeps every other face with its own vector.
  clusters.remove(3);
  EXPECT_EQ(clusters.faceCount(), 1u);
  EXPECT_EQ(clusters.assign(axis(1), never()), (Assignment{2, false, 1.0f}));
  People people;
  EXPECT_TRUE(clusters.assign(axis(3), people.newID()).isNew);
}

TEST(FaceClusters, SuggestsEachPairOfPeopleOnceWithItsClosestFaces) {
  FaceClusters clusters;
  EXPECT_THAT(clusters.mergeSuggestions(0.42f), IsEmpty());
  clusters.load({{8, axis(0)}});
  EXPECT_THAT(clusters.mergeSuggestions(-1.0f), IsEmpty());
  clusters.load({{8, axis(0)}, {8, axis(0)}, {8, at(0.9f)}});
  EXPECT_THAT(clusters.mergeSuggestions(-1.0f), IsEmpty());

  // People 9 and 4 have three pairs of faces above the minimum (0.6, 0.7 and
  // two equal vectors); person 6 stays below it with both.
  clusters.load({{9, axis(0)}, {4, at(0.6f)}, {9, at(0.6f)}, {4, at(0.7f)}, {6, at(-0.5f)}});
  std::vector<Suggestion> got = clusters.mergeSuggestions(0.5f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].a, 4);
  EXPECT_EQ(got[0].b, 9);
  EXPECT_NEAR(got[0].sim, 1.0f, 1e-6);

  // A pair exactly at the minimum is included; best first, then by a and b.
  const std::vector<float> half{0.5f, 0.0f, std::sqrt(0.75f), 0.0f};
  clusters.load({{2, axis(0)}, {1, axis(0)}, {3, half}, {5, axis(1)}, {7, axis(1)}});
  EXPECT_THAT(clusters.mergeSuggestions(0.5f), ElementsAre(Suggestion{1, 2, 1.0f}, Suggestion{5, 7, 1.0f},
                                                           Suggestion{1, 3, 0.5f}, Suggestion{2, 3, 0.5f}));
}

// Vectors of multiples of 1/4: every product and sum is exact in float, so
// any order of summation gives the same similarity.
std::vector<Catalog::FaceEmbedding> exactFaces(int count, int people) {
  std::vector<Catalog::FaceEmbedding> rows;
  uint32_t state = 12345;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(8);
    for (float& x : v) {
      state = state * 1103515245u + 12345u;
      x = static_cast<float>(static_cast<int>((state >> 16) % 9) - 4) / 4.0f;
    }
    rows.push_back({1 + (i * 7) % people, v});
  }
  return rows;
}

// Every pair of faces of different people, compared one by one.
std::vector<Suggestion> allPairs(const std::vector<Catalog::FaceEmbedding>& rows, float minSim) {
  std::map<std::pair<int64_t, int64_t>, float> best;
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[i].person == rows[j].person) continue;
      double s = 0;
      for (size_t k = 0; k < rows[i].emb.size(); ++k) s += double(rows[i].emb[k]) * rows[j].emb[k];
      if (s < minSim) continue;
      auto key = std::minmax(rows[i].person, rows[j].person);
      auto [at, inserted] = best.try_emplace(key, float(s));
      if (!inserted) at->second = std::max(at->second, float(s));
    }
  std::vector<Suggestion> out;
  for (auto [key, sim] : best) out.push_back({key.first, key.second, sim});
  std::stable_sort(out.begin(), out.end(), [](const Suggestion& x, const Suggestion& y) { return x.sim > y.sim; });
  return out;
}

TEST(FaceClusters, BlockWiseSuggestionsEqualAllPairsAtOnce) {
  const float minSim = 1.5f;
  for (int count : {300, 600}) {
    const auto rows = exactFaces(count, 97);
    FaceClusters clusters;
    clusters.load(rows);
    std::vector<Suggestion> expected = allPairs(rows, minSim);
    ASSERT_GT(expected.size(), 100u);
    // The minimum itself occurs among the pairs.
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const Suggestion& s) { return s.sim == minSim; }));
    EXPECT_EQ(clusters.mergeSuggestions(minSim), expected) << count << " faces";
  }
}

TEST(FaceClusters, ConcurrentAssignmentsSeeEachOthersPeople) {
  FaceClusters clusters;
  std::atomic<int> founded{0};
  std::atomic<size_t> suggested{0};
  int failures = test::runConcurrently(
      4, 50,
      [&](int, int) {
        Assignment got = clusters.assign(axis(0, 64), [&] {
          ++founded;
          return int64_t{77};
        });
        return got.person == 77;
      },
      [&] { suggested += clusters.mergeSuggestions(0.0f).size(); });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(founded, 1);
  EXPECT_EQ(clusters.faceCount(), 200u);
  EXPECT_EQ(suggested, 0u);  // one person only
}

}  // namespace
}  // namespace quorvin

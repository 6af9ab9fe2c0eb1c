// The vector index: scoring against a plain double-precision computation,
// group scores, loading from a real catalog file, appends and removals,
// refused vectors, and searches running while rows come and go.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "analysis/Encoders.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "search/SearchIndex.h"
#include "support/CatalogFixture.h"

namespace quorvin {

// The index's row lock, held by a test so that searches queue for one pass,
// and the number of searches queued.
struct SearchIndexTestAccess {
  using FloatBuffer = SearchIndex::FloatBuffer;
  // A call on a fault-in thread before each chunk it takes, and the wait
  // until every chunk is in.
  static void beforeFaultChunk(FloatBuffer& buffer, std::function<void(size_t from)> call) {
    buffer.beforeFaultChunk_ = std::move(call);
  }
  static void waitForFaultIn(FloatBuffer& buffer) { buffer.waitForFaultIn(); }
  using Rows = SearchIndex::Rows;
  static const Rows& rows(const SearchIndex& index) { return index.rows_; }
  static Mutex& rowsLock(SearchIndex& index) { return index.lock_; }
  static size_t waiting(const SearchIndex& index) {
    MutexLock guard(index.passLock_);
    return index.waiting_.size();
  }
  // Segments of `blocks` blocks of rows at least, and a call after each.
  static void segments(SearchIndex& index, size_t blocks, std::function<void(size_t)> after) {
    index.segmentBlocks_ = blocks;
    index.afterSegment_ = std::move(after);
  }
  // A call after each block of rows a scan scores, on the thread that
  // scored it.
  static void afterBlock(SearchIndex& index, std::function<void(size_t)> after) {
    index.afterBlock_ = std::move(after);
  }
  // groupScores in steps of `rows` rows, and a call between two.
  static void groupSteps(SearchIndex& index, size_t rows, std::function<void(size_t)> between) {
    index.groupStepRows_ = rows;
    index.betweenGroupSteps_ = std::move(between);
  }
};

}  // namespace quorvin

namespace quorvin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::Pointwise;
using Vec = std::vector<float>;
using Vectors = SearchIndex::Vectors;
using ZHit = SearchIndex::ZHit;
namespace fs = std::filesystem;

// The index's dimension: embeddingDim, as no image encoder runs here.
size_t dim() { return size_t(embeddingDim()); }

// The values followed by zeros up to `length`.
Vec pad(std::initializer_list<float> head, size_t length = dim()) {
  Vec v(head);
  v.resize(length, 0.0f);
  return v;
}

Vec normalized(Vec v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  for (float& x : v) x = float(x / std::sqrt(sum));
  return v;
}

Vec randomUnit(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> normal;
  Vec v(dim);
  for (float& x : v) x = normal(rng);
  return normalized(std::move(v));
}

// A frame whose own item id is deliberately wrong: append must not read it.
Catalog::Frame frame(int64_t frameID, double ts, Vec embedding) {
  return Catalog::Frame{frameID, -12345, ts, std::move(embedding)};
}

double dot(const Vec& a, const Vec& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * b[i];
  return sum;
}

// What the index should answer, computed plainly in double precision from
// the rows in index order.
struct Reference {
  struct Row {
    int64_t item = 0, frame = 0;
    double ts = 0;
    Vec v;
  };
  std::vector<Row> rows;
  Vectors bank;
  double mean = 0;  // the mean hub score of the rows present when the bank was set
  double weight = 1;

  double hubScore(const Vec& v) const {
    if (bank.empty()) return 0;
    double sum = 0;
    for (const auto& b : bank) sum += dot(v, b);
    return sum / double(bank.size());
  }
  void setBank(Vectors b) {
    bank = std::move(b);
    mean = 0;
    if (bank.empty() || rows.empty()) return;
    for (const auto& r : rows) mean += hubScore(r.v);
    mean /= double(rows.size());
  }
  void remove(int64_t item) {
    std::erase_if(rows, [&](const Row& r) { return r.item == item; });
  }
  std::vector<double> raw(const Vec& q) const {
    std::vector<double> s;
    for (const auto& r : rows) s.push_back(dot(r.v, q) - (bank.empty() ? 0 : weight * (hubScore(r.v) - mean)));
    return s;
  }
  static std::vector<double> zScores(const std::vector<double>& s) {
    double m = 0, var = 0;
    for (double v : s) m += v;
    m /= double(s.size());
    for (double v : s) var += (v - m) * (v - m);
    double sd = std::sqrt(var / double(s.size())) + 1e-6;
    std::vector<double> z;
    for (double v : s) z.push_back((v - m) / sd);
    return z;
  }
  // Best row per admitted item by `rank` (strictly greater replaces), best first, first k.
  std::vector<ZHit> ranked(const std::vector<double>& s, const std::vector<double>& rank, size_t k,
                           const SearchIndex::Filter& filter) const {
    std::map<int64_t, size_t> best;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (filter && !filter(rows[i].item)) continue;
      auto [it, fresh] = best.try_emplace(rows[i].item, i);
      if (!fresh && rank[i] > rank[it->second]) it->second = i;
    }
    std::vector<size_t> order;
    for (auto [item, i] : best) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] > rank[b]; });
    if (order.size() > k) order.resize(k);
    std::vector<ZHit> hits;
    for (size_t i : order) hits.push_back({rows[i].item, rows[i].frame, rows[i].ts, float(s[i]), float(rank[i])});
    return hits;
  }
  std::vector<ZHit> searchZ(const Vec& q, const Vectors& aspects, size_t k, const SearchIndex::Filter& filter) const {
    auto s = raw(q);
    auto z = zScores(s);
    if (aspects.size() >= 2) {
      std::vector<double> lowest(rows.size(), 3.4028235e38);
      for (const auto& a : aspects) {
        auto az = zScores(raw(a));
        for (size_t i = 0; i < rows.size(); ++i) lowest[i] = std::min(lowest[i], az[i]);
      }
      for (size_t i = 0; i < rows.size(); ++i) z[i] = 0.65 * lowest[i] + 0.35 * z[i];
    }
    return ranked(s, z, k, filter);
  }
  std::vector<ZHit> search(const Vec& q, size_t k, const SearchIndex::Filter& filter) const {
    auto s = raw(q);
    return ranked(s, s, k, filter);
  }
};

void expectHits(const std::vector<ZHit>& got, const std::vector<ZHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].itemID, want[i].itemID) << "hit " << i;
    EXPECT_EQ(got[i].frameID, want[i].frameID) << "hit " << i;
    EXPECT_EQ(got[i].ts, want[i].ts) << "hit " << i;
    EXPECT_NEAR(got[i].score, want[i].score, 1e-5) << "hit " << i;
    EXPECT_NEAR(got[i].z, want[i].z, 1e-4) << "hit " << i;
  }
}

std::vector<ZHit> asHit2(const std::vector<SearchIndex::RawHit>& hits) {
  std::vector<ZHit> out;
  for (const auto& h : hits) out.push_back({h.itemID, h.frameID, h.ts, h.score, h.score});
  return out;
}

// Fourteen rows of six items, an item's rows not adjacent (item 4 has three in
// a row); the bank, when given, is set after the tenth row, so the last four
// rows are appended after the hub was centred.
constexpr int64_t kLayout[] = {1, 2, 1, 3, 4, 4, 4, 5, 2, 6, 1, 5, 3, 6};

void fill(SearchIndex& index, Reference& ref, std::mt19937& rng, const Vectors& bank) {
  for (size_t i = 0; i < std::size(kLayout); ++i) {
    if (i == 10 && !bank.empty()) {
      index.setHubBank(bank);
      ref.setBank(bank);
    }
    Vec v = randomUnit(rng, dim());
    int64_t frameID = 100 + int64_t(i);
    double ts = double(i) / 4;
    index.append(kLayout[i], {frame(frameID, ts, v)});
    ref.rows.push_back({kLayout[i], frameID, ts, v});
  }
}

Vectors randomVectors(std::mt19937& rng, size_t n) {
  Vectors out;
  for (size_t i = 0; i < n; ++i) out.push_back(randomUnit(rng, dim()));
  return out;
}

TEST(SearchIndexScoring, MatchesAPlainComputation) {
  struct Case {
    const char* name;
    bool bank;
    float weight;
    size_t aspects;
    bool filter;
    int64_t k;
  } cases[] = {
      {"raw dot products", false, 1, 0, false, 10},
      {"hub correction", true, 1, 0, false, 10},
      {"half hub weight", true, 0.5f, 0, false, 10},
      {"hub weight 0", true, 0, 0, false, 10},
      {"one aspect is ignored", true, 1, 1, false, 10},
      {"two aspects blended", true, 1, 2, false, 10},
      {"three aspects blended", true, 1, 3, false, 10},
      {"filter only on the walk", true, 1, 2, true, 10},
      {"first k", true, 1, 0, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    SearchIndex index;
    Reference ref;
    fill(index, ref, rng, c.bank ? randomVectors(rng, 5) : Vectors{});
    index.setHubWeight(c.weight);
    ref.weight = c.weight;
    Vec q = randomUnit(rng, dim());
    Vectors aspects = randomVectors(rng, c.aspects);
    SearchIndex::Filter filter;
    if (c.filter) filter = [](int64_t item) { return item % 2 == 1; };

    auto hits = index.searchZ(q, aspects, c.k, filter);
    expectHits(hits, ref.searchZ(q, aspects, size_t(c.k), filter));
    EXPECT_EQ(hits.size(), std::min<size_t>(size_t(c.k), c.filter ? 3 : 6));
    if (c.aspects == 1) {
      EXPECT_EQ(hits, index.searchZ(q, {}, c.k, filter));
    }
    if (c.aspects == 0) {
      expectHits(asHit2(index.search(q, c.k, filter)), ref.search(q, size_t(c.k), filter));
    }
  }
}

// Rows of one value (then zeros) scored by the query `one`, so every score is the row's value.
void addScalars(SearchIndex& index, int64_t item, int64_t firstFrame, const Vec& values) {
  std::vector<Catalog::Frame> frames;
  for (size_t i = 0; i < values.size(); ++i)
    frames.push_back(frame(firstFrame + int64_t(i), double(i), pad({values[i]})));
  index.append(item, frames);
}

const Vec one = pad({1});

TEST(SearchIndexScoring, BestRowPerItemTiesFilterAndK) {
  SearchIndex index;
  addScalars(index, 7, 1, {0.5f, 0.5f, 0.1f});  // an equal later row keeps the first
  addScalars(index, 8, 4, {0.1f, 0.3f});        // a strictly greater later row replaces it
  addScalars(index, 9, 6, {0.9f});
  const double mean = 0.4, sd = std::sqrt((0.25 + 0.25 + 0.01 + 0.01 + 0.09 + 0.81) / 6 - mean * mean) + 1e-6;
  auto z = [&](double v) { return float((double(float(v)) - mean) / sd); };
  std::vector<ZHit> all = {{9, 6, 0, 0.9f, z(0.9)}, {7, 1, 0, 0.5f, z(0.5)}, {8, 5, 1, 0.3f, z(0.3)}};
  expectHits(index.searchZ(one, {}, 10), all);
  expectHits(asHit2(index.search(one, 10)), {{9, 6, 0, 0.9f, 0.9f}, {7, 1, 0, 0.5f, 0.5f}, {8, 5, 1, 0.3f, 0.3f}});

  // The filter leaves item 9 out of the hits but not out of the statistics.
  std::vector<int64_t> asked;
  auto hits = index.searchZ(one, {}, 10, [&](int64_t item) {
    asked.push_back(item);
    return item != 9;
  });
  expectHits(hits, {all[1], all[2]});
  EXPECT_THAT(asked, ElementsAre(7, 7, 7, 8, 8, 9));  // once per row

  auto full = index.searchZ(one, {}, 10);
  struct KCase {
    int64_t k;
    size_t hits;
  } ks[] = {{0, 0}, {-1, 0}, {2, 2}, {3, 3}, {50, 3}};
  for (auto [k, n] : ks) {
    EXPECT_EQ(index.searchZ(one, {}, k), std::vector<ZHit>(full.begin(), full.begin() + long(n))) << "k " << k;
  }
}

// Rows whose first three values are sixteenths, so every product with
// pad({1}), pad({0, 1}) or pad({0, 0, 1}) and every sum of them is exact and
// the z-scores can be computed here exactly as the index does. Each group of
// 64 rows has its own ceiling per value (many groups low, so a ranking may
// pass over them) and its last row at them, so that a group's highest value
// of every kind is there; an eighth of the groups have the highest ceilings,
// so that their last rows tie for the first hit and only a group taken in
// row order puts the earliest one first. Values repeat a great deal (ties)
// and an item's rows lie in many groups.
struct SixteenthsRows {
  static constexpr size_t kRows = 5000;
  static constexpr int64_t kItems = 1500;
  std::vector<int64_t> items;
  std::vector<std::array<float, 3>> values;

  explicit SixteenthsRows(SearchIndex& index) {
    std::mt19937 rng(11);
    std::array<int, 3> ceiling{};
    for (size_t r = 0; r < kRows; ++r) {
      if (r % 64 == 0) {
        const bool highest = std::uniform_int_distribution<int>(0, 7)(rng) == 0;
        for (int& c : ceiling) c = highest ? 16 : std::uniform_int_distribution<int>(-10, 16)(rng);
      }
      std::array<float, 3> v{};
      for (size_t a = 0; a < 3; ++a) {
        const int value = r % 64 == 63 ? ceiling[a] : std::uniform_int_distribution<int>(-16, ceiling[a])(rng);
        v[a] = float(value) / 16;
      }
      const int64_t item = 1 + int64_t(r * 7919 % kItems);
      index.append(item, {frame(int64_t(r) + 1, double(r), pad({v[0], v[1], v[2]}))});
      items.push_back(item);
      values.push_back(v);
    }
  }
  // The z of every row as the index computes it: float moments from exact
  // double sums, the same float operations after.
  std::vector<float> z(size_t aspects) const {
    auto column = [&](size_t a) {
      double sum = 0, squares = 0;
      for (const auto& v : values) {
        sum += v[a];
        squares += double(v[a]) * v[a];
      }
      const double mean = sum / double(kRows);
      double variance = squares / double(kRows) - mean * mean;
      if (!(variance > 0)) variance = 0;
      const float m = float(mean), sd = float(std::sqrt(variance)) + 1e-6f;
      std::vector<float> out;
      for (const auto& v : values) out.push_back((v[a] - m) / sd);
      return out;
    };
    std::vector<float> z = column(0);
    if (aspects < 2) return z;
    std::vector<float> lowest(kRows, 3.4028235e38f);
    for (size_t a = 1; a <= aspects; ++a) {
      const std::vector<float> az = column(a);
      for (size_t r = 0; r < kRows; ++r) lowest[r] = std::min(az[r], lowest[r]);
    }
    for (size_t r = 0; r < kRows; ++r) z[r] = 0.65f * lowest[r] + 0.35f * z[r];
    return z;
  }
  // Every row walked in order: each admitted item's first row of its
  // highest value, highest first, equal values in row order, the first k.
  std::vector<size_t> ranked(const std::vector<float>& value, size_t k, const SearchIndex::Filter& filter) const {
    std::map<int64_t, size_t> best;
    for (size_t r = 0; r < kRows; ++r) {
      if (filter && !filter(items[r])) continue;
      auto [it, fresh] = best.try_emplace(items[r], r);
      if (!fresh && value[r] > value[it->second]) it->second = r;
    }
    std::vector<size_t> order;
    for (auto [item, r] : best) order.push_back(r);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return value[a] > value[b] || (value[a] == value[b] && a < b);
    });
    if (order.size() > k) order.resize(k);
    return order;
  }
};

TEST(SearchIndexScoring, RankingTheGroupsThatCanReachTheHitsEqualsRankingEveryRow) {
  SearchIndex index;
  const SixteenthsRows rows(index);
  const Vectors aspects = {pad({0, 1}), pad({0, 0, 1})};
  struct Case {
    size_t aspects;
    bool odd;  // only odd items admitted
    int64_t k;
  } cases[] = {
      {0, false, 1}, {0, false, 10}, {0, false, 360}, {0, false, 5000}, {0, true, 1}, {0, true, 10}, {0, true, 700},
      {2, false, 1}, {2, false, 10}, {2, false, 360}, {2, false, 5000}, {2, true, 1}, {2, true, 10}, {2, true, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("aspects " + std::to_string(c.aspects) + (c.odd ? ", odd items" : "") + ", k " +
                 std::to_string(c.k));
    size_t asked = 0;
    SearchIndex::Filter filter = [&](int64_t item) {
      ++asked;
      return !c.odd || item % 2 == 1;
    };
    const Vectors used = c.aspects == 0 ? Vectors{} : aspects;
    const std::vector<float> z = rows.z(c.aspects);
    std::vector<ZHit> want;
    for (size_t r : rows.ranked(z, size_t(c.k), filter)) {
      want.push_back({rows.items[r], int64_t(r) + 1, double(r), rows.values[r][0], z[r]});
    }
    asked = 0;
    EXPECT_EQ(index.searchZ(pad({1}), used, c.k, filter), want);
    // A few hits leave most groups unranked.
    if (c.k <= 10) EXPECT_LT(asked, SixteenthsRows::kRows / 2);
    if (c.aspects == 0) {
      std::vector<float> score;
      for (const auto& v : rows.values) score.push_back(v[0]);
      std::vector<SearchIndex::RawHit> raw;
      for (size_t r : rows.ranked(score, size_t(c.k), filter)) {
        raw.push_back({rows.items[r], int64_t(r) + 1, double(r), score[r]});
      }
      EXPECT_EQ(index.search(pad({1}), c.k, filter), raw);
    }
  }
}

TEST(SearchIndexScoring, DegenerateStatisticsGiveZeroNotNaN) {
  SearchIndex empty;
  EXPECT_THAT(empty.searchZ(one, {}, 5), IsEmpty());
  EXPECT_THAT(empty.search(one, 5), IsEmpty());

  SearchIndex single;
  addScalars(single, 1, 10, {0.25f});
  expectHits(single.searchZ(pad({2}), {}, 5), {{1, 10, 0, 0.5f, 0}});

  // 37 equal scores of 0.123: their mean of squares minus squared mean comes
  // out below zero in double precision, so the variance needs its clamp.
  double sum = 0, squares = 0;
  for (int i = 0; i < 37; ++i) {
    sum += double(0.123f);
    squares += double(0.123f) * double(0.123f);
  }
  ASSERT_LT(squares / 37 - (sum / 37) * (sum / 37), 0);
  SearchIndex constant;
  for (int64_t item = 1; item <= 37; ++item) addScalars(constant, item, item, {0.123f});
  auto hits = constant.searchZ(one, {one, one}, 50);
  ASSERT_EQ(hits.size(), 37u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.z, 0);
    EXPECT_EQ(hit.score, 0.123f);
  }
}

TEST(SearchIndexScoring, AppendedRowsAreCentredLikeTheOthers) {
  SearchIndex index;
  index.append(1, {frame(1, -1, pad({1, 0}))});
  index.append(2, {frame(2, -1, pad({0.8f, 0.6f}))});
  index.append(3, {frame(3, -1, pad({0, 1}))});
  index.setHubBank({pad({1, 0}), pad({0, 1})});        // hub scores 0.5, 0.7, 0.5: mean 0.5667
  index.append(4, {frame(4, -1, pad({0.8f, 0.6f}))});  // a copy of item 2

  auto hits = index.searchZ(pad({0.6f, 0.8f}), {}, 10);
  ASSERT_EQ(hits.size(), 4u);
  std::map<int64_t, ZHit> byItem;
  for (const auto& h : hits) byItem[h.itemID] = h;
  EXPECT_NEAR(byItem[2].score, 0.96 - (0.7 - 1.7 / 3), 1e-6);
  EXPECT_EQ(byItem[4].score, byItem[2].score);
  EXPECT_EQ(byItem[4].z, byItem[2].z);

  // A new bank centres everything again, over all four rows.
  index.setHubBank({pad({1, 0})});
  for (const auto& h : index.searchZ(pad({1, 0}), {}, 10)) {
    double x = h.itemID == 1 ? 1 : h.itemID == 3 ? 0 : 0.8;
    EXPECT_NEAR(h.score, x - (x - 2.6 / 4), 1e-6) << h.itemID;
  }
}

TEST(SearchIndexGroups, MeanOverRowsOfEachGroupsBestProduct) {
  SearchIndex index;
  index.append(1, {frame(1, 0, pad({1, 0})), frame(2, 1, pad({0, 1}))});
  index.append(2, {frame(3, -1, pad({0.6f, 0.8f}))});
  index.append(3, {frame(4, -1, pad({-1, 0}))});
  index.setHubBank({pad({1, 0})});  // no hub correction here
  std::vector<Vectors> groups = {
      {pad({1, 0})},
      {pad({0, 1}), pad({-0.6f, -0.8f})},
      {},              // no vectors: -1 for every item
      {pad({-2, 0})},  // below -1 counts as -1
  };
  auto scores = index.groupScores(groups);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_THAT(scores[1], Pointwise(FloatNear(1e-6), Vec{0.5f, 0.5f, -1, -0.5f}));
  EXPECT_THAT(scores[2], Pointwise(FloatNear(1e-6), Vec{0.6f, 0.8f, -1, -1}));
  EXPECT_THAT(scores[3], Pointwise(FloatNear(1e-6), Vec{-1, 0.6f, -1, 2}));

  struct Case {
    const char* name;
    std::vector<Vectors> groups;
  } empties[] = {
      {"no groups", {}},
      {"groups without vectors", {{}, {}}},
      {"a vector of another length", {{pad({1, 0})}, {pad({1, 0}, dim() + 1)}}},
  };
  for (const auto& c : empties) EXPECT_THAT(index.groupScores(c.groups), IsEmpty()) << c.name;

  index.remove(3);
  EXPECT_EQ(index.groupScores(groups).count(3), 0u);
  SearchIndex empty;
  EXPECT_THAT(empty.groupScores(groups), IsEmpty());
}

// The scores of a pass in steps, and of listed items from their own rows,
// are those of one pass over every row, exactly; a search and the listed
// items' scores are answered between two steps, and rows changed between two
// steps are all scored.
TEST(SearchIndexGroups, StepsAndListedItemsGiveTheScoresOfOnePass) {
  std::mt19937 rng(31);
  SearchIndex index;
  Reference ref;
  fill(index, ref, rng, randomVectors(rng, 4));  // item 1 on rows 0, 2 and 10, item 4 on rows 4 to 6
  const std::vector<Vectors> groups{randomVectors(rng, 4), randomVectors(rng, 5), {}, randomVectors(rng, 2)};
  const Vec q = randomUnit(rng, dim());
  const auto whole = index.groupScores(groups);
  ASSERT_EQ(whole.size(), 6u);
  const auto hits = index.searchZ(q, {}, 5);

  // Listed: twice, not in the index, of one row, of several rows apart.
  const std::vector<int64_t> listed{4, 1, 42, 4, 6, 1};
  const auto listedScores = index.groupScores(groups, listed);
  EXPECT_EQ(listedScores, (std::unordered_map<int64_t, Vec>{{1, whole.at(1)}, {4, whole.at(4)}, {6, whole.at(6)}}));
  for (int64_t id : {int64_t(2), int64_t(3), int64_t(5)}) {
    EXPECT_EQ(index.groupScores(groups, {id}), (std::unordered_map<int64_t, Vec>{{id, whole.at(id)}})) << id;
  }
  EXPECT_THAT(index.groupScores(groups, {}), IsEmpty());
  EXPECT_THAT(index.groupScores(groups, {42}), IsEmpty());
  EXPECT_THAT(index.groupScores({}, listed), IsEmpty());
  EXPECT_THAT(index.groupScores(std::vector<Vectors>{Vectors{pad({1, 0}, dim() + 1)}}, listed), IsEmpty());

  std::vector<size_t> steps;
  SearchIndexTestAccess::groupSteps(index, 3, [&](size_t step) {
    steps.push_back(step);
    // Nothing holds the rows here: these would wait for the whole pass otherwise.
    EXPECT_EQ(index.searchZ(q, {}, 5), hits);
    EXPECT_EQ(index.groupScores(groups, listed), listedScores);
  });
  EXPECT_EQ(index.groupScores(groups), whole);
  EXPECT_EQ(steps, (std::vector<size_t>{1, 2, 3, 4}));  // 14 rows, 3 a step

  // Rows changed between two steps: scored again over the rows as they are now.
  const Vec v = randomUnit(rng, dim());
  steps.clear();
  SearchIndexTestAccess::groupSteps(index, 3, [&](size_t step) {
    steps.push_back(step);
    if (step == 2) {
      index.append(7, {frame(700, -1, v)});
      index.remove(3);
    }
  });
  const auto changed = index.groupScores(groups);
  EXPECT_EQ(steps, (std::vector<size_t>{1, 2}));  // then the rows were held throughout
  SearchIndexTestAccess::groupSteps(index, 1000, {});
  EXPECT_EQ(changed, index.groupScores(groups));
  EXPECT_EQ(changed.count(3), 0u);
  EXPECT_EQ(changed.count(7), 1u);
  EXPECT_EQ(changed.at(1), whole.at(1));
}

TEST(SearchIndexRows, RemoveKeepsTheOtherRowsAndTheirHub) {
  std::mt19937 rng(11);
  SearchIndex index;
  Reference ref;
  fill(index, ref, rng, randomVectors(rng, 4));
  Vec q = randomUnit(rng, dim());
  Vectors aspects = randomVectors(rng, 2);

  auto before = index.searchZ(q, aspects, 10);
  index.remove(42);  // no rows
  EXPECT_EQ(index.count(), 14);
  EXPECT_EQ(index.searchZ(q, aspects, 10), before);

  // Item 2 is in the middle, item 6 holds the last slot, item 4 three adjacent rows.
  for (int64_t item : {2, 6, 4, 1}) {
    SCOPED_TRACE(item);
    index.remove(item);
    ref.remove(item);
    EXPECT_EQ(index.count(), int64_t(ref.rows.size()));
    expectHits(index.searchZ(q, aspects, 10), ref.searchZ(q, aspects, 10, {}));
  }
  // An item appended after removals gets its own rows.
  Vec v = randomUnit(rng, dim());
  index.append(1, {frame(500, 3, v)});
  ref.rows.push_back({1, 500, 3, v});
  expectHits(index.searchZ(q, aspects, 10), ref.searchZ(q, aspects, 10, {}));

  for (int64_t item : {3, 5, 1}) {
    index.remove(item);
    ref.remove(item);
  }
  EXPECT_EQ(index.count(), 0);
  EXPECT_THAT(index.searchZ(q, {}, 10), IsEmpty());
  EXPECT_THAT(index.groupScores(std::vector<Vectors>{Vectors{q}}), IsEmpty());
  index.append(8, {});
  EXPECT_EQ(index.count(), 0);
  // The emptied index keeps its bank and its mean.
  index.append(8, {frame(9, -1, q)});
  ref.rows.push_back({8, 9, -1, q});
  expectHits(index.searchZ(q, {}, 10), ref.searchZ(q, {}, 10, {}));
}

TEST(SearchIndexRows, RemovingAListEqualsRemovingEachInTurn) {
  std::mt19937 rngA(23), rngB(23);
  SearchIndex together, inTurn;
  Reference ref, unused;
  fill(together, ref, rngA, randomVectors(rngA, 4));
  fill(inTurn, unused, rngB, randomVectors(rngB, 4));
  Vec q = randomUnit(rngA, dim());
  Vectors aspects = randomVectors(rngA, 2);
  std::vector<Vectors> groups{Vectors{q}, aspects};

  auto before = together.searchZ(q, aspects, 10);
  together.remove(std::vector<int64_t>{});
  together.remove(std::vector<int64_t>{42, 43});
  EXPECT_EQ(together.count(), 14);
  EXPECT_EQ(together.searchZ(q, aspects, 10), before);

  // Item 6 holds the last slot, item 2 is given twice, 42 has no rows.
  const std::vector<int64_t> ids{2, 42, 6, 2, 4};
  together.remove(ids);
  for (int64_t item : ids) {
    inTurn.remove(item);
    ref.remove(item);
  }
  EXPECT_EQ(together.count(), int64_t(ref.rows.size()));
  EXPECT_EQ(together.searchZ(q, aspects, 10), inTurn.searchZ(q, aspects, 10));
  EXPECT_EQ(together.groupScores(groups), inTurn.groupScores(groups));
  expectHits(together.searchZ(q, aspects, 10), ref.searchZ(q, aspects, 10, {}));

  // Appends after the removal land in the same slots and rows.
  Vec v = randomUnit(rngA, dim());
  for (SearchIndex* index : {&together, &inTurn}) index->append(6, {frame(600, 2, v)});
  for (SearchIndex* index : {&together, &inTurn}) index->append(3, {frame(601, 3, q)});
  EXPECT_EQ(together.searchZ(q, aspects, 10), inTurn.searchZ(q, aspects, 10));
  EXPECT_EQ(together.groupScores(groups), inTurn.groupScores(groups));

  together.remove(std::vector<int64_t>{1, 3, 5, 6});
  EXPECT_EQ(together.count(), 0);
  EXPECT_THAT(together.searchZ(q, {}, 10), IsEmpty());
}

TEST(SearchIndexRows, VectorsOfAnotherLengthAreRefused) {
  const size_t d = dim();
  SearchIndex index;
  // Frames of other lengths are left out, the others of the same call kept,
  // also in an index that has no rows yet.
  index.append(1, {frame(1, 0, pad({1})), frame(2, 1, pad({1}, d - 1)), frame(3, 2, pad({0, 0, 0, 0, 1}, d + 1)),
                   frame(4, 3, pad({0, 1})), frame(5, 4, {})});
  index.append(2, {frame(6, -1, pad({0, 0, 1}, 3))});
  EXPECT_EQ(index.count(), 2);
  expectHits(asHit2(index.search(pad({0, 1}), 5)), {{1, 4, 3, 1, 1}});

  Vec q = pad({0.6f, 0.8f});
  auto reference = index.searchZ(q, {}, 5);
  ASSERT_EQ(reference.size(), 1u);
  struct Case {
    const char* name;
    Vec query;
    Vectors aspects;
  } refused[] = {
      {"short query", pad({0.6f, 0.8f}, d - 1), {}},
      {"long query", pad({0.6f, 0.8f}, d + 1), {}},
      {"empty query", {}, {}},
      {"an aspect of another length", q, {pad({1}), pad({1}, 2)}},
  };
  for (const auto& c : refused) EXPECT_THAT(index.searchZ(c.query, c.aspects, 5), IsEmpty()) << c.name;
  EXPECT_THAT(index.search(pad({1}, 2), 5), IsEmpty());
  EXPECT_EQ(index.searchZ(q, {pad({1}, 2)}, 5), reference);  // a single aspect is not read at all

  // Banks of another length, or of mixed lengths, change nothing.
  index.setHubBank({pad({1})});
  auto corrected = index.searchZ(q, {}, 5);
  for (const Vectors& bank : {Vectors{pad({1}, 3)}, Vectors{pad({0, 1}), pad({0, 1}, d - 1)}, Vectors{{}}}) {
    index.setHubBank(bank);
    EXPECT_EQ(index.hubBank(), Vectors{pad({1})});
    EXPECT_EQ(index.searchZ(q, {}, 5), corrected);
  }
  // An empty bank is a bank: it turns the correction off.
  index.setHubBank({});
  EXPECT_THAT(index.hubBank(), IsEmpty());
  EXPECT_EQ(index.searchZ(q, {}, 5), reference);

  // A bank stored while the index was empty is not applied to rows of another length.
  SearchIndex late;
  late.setHubBank({pad({1}, 3)});
  late.append(1, {frame(1, -1, pad({1}))});
  late.append(2, {frame(2, -1, pad({0, 1}))});
  expectHits(asHit2(late.search(pad({1}), 5)), {{1, 1, -1, 1, 1}, {2, 2, -1, 0, 0}});
}

// A block large enough to be faulted in on other threads while it is filled:
// every value copied in stays, whether the buffer is filled at once, moved
// midway, grown past its room, faulted in slower than it is filled, filled
// from two fronts at once, or dropped before its pages are in.
TEST(SearchIndexRows, ALargeBlockKeepsEveryValueCopiedWhileItsPagesAreFaultedIn) {
  using FloatBuffer = SearchIndexTestAccess::FloatBuffer;
  constexpr size_t kRow = 768;
  constexpr size_t kFloats = (size_t{96} << 20) / sizeof(float);
  auto value = [](size_t at) { return static_cast<float>(at % 1000003) * 0.37f + 0.11f; };
  auto fill = [&](FloatBuffer& buffer, size_t from, size_t to) {
    std::vector<float> row(kRow);
    for (size_t at = from; at < to; at += kRow) {
      const size_t n = std::min(kRow, to - at);
      for (size_t i = 0; i < n; ++i) row[i] = value(at + i);
      buffer.appendBytes(row.data(), n);
    }
  };
  auto firstWrong = [&](const FloatBuffer& buffer) -> std::optional<size_t> {
    for (size_t at = 0; at < buffer.size(); ++at) {
      if (buffer.data()[at] != value(at)) return at;
    }
    return std::nullopt;
  };
  struct Case {
    const char* name;
    size_t movedAt;  // floats appended before the buffer is moved; kFloats for never
    size_t total;    // floats appended in all; more than kFloats grows the block
  };
  const Case cases[] = {
      {"filled at once", kFloats, kFloats},
      {"moved midway", kFloats / 3, kFloats},
      {"grown past its room", kFloats, kFloats + 5 * kRow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloatBuffer buffer;
    buffer.reserve(kFloats);
    fill(buffer, 0, std::min(c.movedAt, c.total));
    FloatBuffer moved;
    moved.reserve(kFloats);  // its own threads, ended by the assignment
    moved = std::move(buffer);
    fill(moved, moved.size(), c.total);
    ASSERT_EQ(moved.size(), c.total);
    EXPECT_EQ(firstWrong(moved), std::nullopt);
  }
  {
    SCOPED_TRACE("its pages faulted in slower than it is filled");
    FloatBuffer buffer;
    SearchIndexTestAccess::beforeFaultChunk(buffer,
                                            [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    buffer.reserve(kFloats);
    fill(buffer, 0, kFloats);
    SearchIndexTestAccess::waitForFaultIn(buffer);
    EXPECT_EQ(firstWrong(buffer), std::nullopt);
  }
  {
    SCOPED_TRACE("filled from two fronts at once, its pages faulted in slower");
    FloatBuffer buffer;
    SearchIndexTestAccess::beforeFaultChunk(buffer,
                                            [](size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    const size_t second = kFloats / 3 + 5 * kRow + 17;  // inside a page
    buffer.reserve(kFloats, {0, second});
    auto part = [&](size_t from, size_t to) {
      size_t writable = 0;
      std::vector<float> row(kRow);
      for (size_t at = from; at < to; at += kRow) {
        const size_t n = std::min(kRow, to - at);
        for (size_t i = 0; i < n; ++i) row[i] = value(at + i);
        buffer.writeAt(at, row.data(), n, writable);
      }
    };
    std::thread other(part, second, kFloats);
    part(0, second);
    other.join();
    buffer.finishWrites(kFloats);
    ASSERT_EQ(buffer.size(), kFloats);
    EXPECT_EQ(firstWrong(buffer), std::nullopt);
  }
  // Dropped at once: its threads end before the block is freed.
  for (int i = 0; i < 3; ++i) {
    FloatBuffer dropped;
    dropped.reserve(kFloats);
  }
}

TEST(SearchIndexSettings, HubWeightFromItsText) {
  struct Case {
    const char* text;
    float weight;
  } cases[] = {
      {nullptr, 1.0f}, {"0.5", 0.5f},  {" 0.5", 1.0f}, {"0.5x", 1.0f}, {"", 1.0f},     {"0", 0.0f},
      {"-2", -2.0f},   {"1e-1", 0.1f}, {"nan", 1.0f},  {"inf", 1.0f},  {"1e39", 1.0f}, {"0,5", 1.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchIndex::hubWeightSetting(c.text), c.weight) << (c.text ? c.text : "unset");

  const auto& prompts = SearchIndex::hubPrompts();
  ASSERT_EQ(prompts.size(), 30u);
  EXPECT_EQ(prompts.front(), "sebuah foto");
  EXPECT_EQ(prompts[5], "tangkapan layar");
  EXPECT_EQ(prompts[20], "cahaya blur");
  EXPECT_EQ(prompts.back(), "layar hitam");
  EXPECT_EQ(std::set<std::string>(prompts.begin(), prompts.end()).size(), 30u);
}

class SearchIndexLoad : public CatalogFixture {};

TEST_F(SearchIndexLoad, LiveFramesOfTheIndexLength) {
  const size_t d = dim();
  std::mt19937 rng(3);
  auto v = [&] { return randomUnit(rng, d); };
  Vec a0 = v(), a1 = v(), b = v(), c = v(), d0 = v();
  int64_t a =
      catalog.items().upsertItem({"v1", "/a.mov", Catalog::Kind::video, 1, 1, {{0, a0}, {2.5, a1}}, "", "", 3, "", ""});
  int64_t photo =
      catalog.items().upsertItem({"v1", "/b.jpg", Catalog::Kind::photo, 1, 1, {{-1, b}}, "", "", 0, "", ""});
  int64_t trashed =
      catalog.items().upsertItem({"v1", "/c.jpg", Catalog::Kind::photo, 1, 1, {{-1, c}}, "", "", 0, "", ""});
  catalog.trash().markTrashed({trashed});
  Vec shortFrame(d / 2, 0.1f);
  int64_t mixed = catalog.items().upsertItem(
      {"v1", "/d.mov", Catalog::Kind::video, 1, 1, {{0, d0}, {1, shortFrame}}, "", "", 2, "", ""});

  SearchIndex index;
  index.append(999, {frame(1, -1, v())});  // replaced by the load
  // A bank built from the rows themselves, so the hub values are far from 0.
  Vec sum(d);
  for (size_t i = 0; i < d; ++i) sum[i] = a0[i] + b[i] + d0[i];
  Vectors bank = {normalized(sum), b};
  index.setHubBank(bank);
  index.load(catalog);
  EXPECT_EQ(index.count(), 4);

  Reference ref;
  test::allFrames(catalog, [&](const Catalog::Frame& f) {
    if (f.embedding.size() == d) ref.rows.push_back({f.itemID, f.frameID, f.ts, f.embedding});
  });
  ASSERT_EQ(ref.rows.size(), 4u);
  ref.setBank(bank);
  ASSERT_GT(ref.mean, 0.3);
  for (const Vec& q : {a1, b, c, d0}) expectHits(index.searchZ(q, {}, 10), ref.searchZ(q, {}, 10, {}));

  auto hits = index.searchZ(a1, {}, 10);
  ASSERT_EQ(hits.size(), 3u);  // a, the photo and the mixed video; nothing of the trash or of item 999
  auto aFrames = catalog.items().frames(a);
  EXPECT_EQ(hits[0].itemID, a);
  EXPECT_EQ(hits[0].frameID, aFrames.at(1).frameID);
  EXPECT_EQ(hits[0].ts, 2.5);
  std::set<int64_t> items;
  for (const auto& h : hits) items.insert(h.itemID);
  EXPECT_EQ(items, (std::set<int64_t>{a, photo, mixed}));

  // A row appended after the load is centred by the load's mean: a copy of
  // the photo scores exactly like the photo.
  index.append(5000, {frame(77, -1, b)});
  std::map<int64_t, ZHit> byItem;
  for (const auto& h : index.searchZ(b, {}, 10)) byItem[h.itemID] = h;
  EXPECT_EQ(byItem.at(5000).score, byItem.at(photo).score);
  EXPECT_EQ(byItem.at(5000).z, byItem.at(photo).z);
}

TEST_F(SearchIndexLoad, FailedOrEmptyCatalogRead) {
  std::mt19937 rng(5);
  Vec kept = randomUnit(rng, dim());
  SearchIndex index;
  index.append(1, {frame(1, -1, kept)});
  A::exec(catalog, "ALTER TABLE frames RENAME TO frames_elsewhere");
  EXPECT_THAT(errorOf([&] { index.load(catalog); }), ::testing::HasSubstr("no such table: frames"));
  EXPECT_EQ(index.count(), 1);
  expectHits(index.searchZ(kept, {}, 5), {{1, 1, -1, 1, 0}});

  A::exec(catalog, "ALTER TABLE frames_elsewhere RENAME TO frames");
  index.load(catalog);
  EXPECT_EQ(index.count(), 0);
  EXPECT_THAT(index.searchZ(kept, {}, 5), IsEmpty());
}

// The rows read ahead are taken only while the file holds what they were
// read from; otherwise the catalog's own rows are loaded.
TEST_F(SearchIndexLoad, PreloadTakenOnlyWhileTheFileIsUnchanged) {
  std::mt19937 rng(11);
  const Vec first = randomUnit(rng, dim()), second = randomUnit(rng, dim());
  catalog.items().upsertItem({"v1", "/a.jpg", Catalog::Kind::photo, 1, 1, {{-1, first}}, "", "", 0, "", ""});
  const fs::path garbage = catalog.path().parent_path() / "garbage.sqlite";
  std::ofstream(garbage) << "not a database at all, but long enough to be read as one";
  struct Case {
    const char* name;
    fs::path file;
    bool writeAfterRead;
    bool taken;
  } cases[] = {
      {"unchanged", catalog.path(), false, true},
      {"written after the read", catalog.path(), true, false},
      {"not a database", garbage, false, false},
      {"no file", catalog.path().parent_path() / "missing.sqlite", false, false},
  };
  int64_t extra = 0;
  for (const Case& c : cases) for (int64_t framesInParts : {int64_t{1}, int64_t{1000000}}) {
    SCOPED_TRACE(std::string(c.name) + (framesInParts == 1 ? ", in two parts" : ""));
    if (extra != 0) catalog.items().deleteItems({extra});
    extra = 0;
    SearchIndex::Preload preload(c.file, framesInParts);
    preload.wait();
    if (c.writeAfterRead) {
      extra =
          catalog.items().upsertItem({"v1", "/b.jpg", Catalog::Kind::photo, 1, 1, {{-1, second}}, "", "", 0, "", ""});
    }
    SearchIndex preloaded, loaded;
    {
      StatementLog log(catalog);
      preloaded.load(catalog, preload);
      EXPECT_EQ(log.startingWith("SELECT f.id").empty(), c.taken);
    }
    loaded.load(catalog);
    EXPECT_EQ(preloaded.count(), c.writeAfterRead ? 2 : 1);
    for (const Vec& q : {first, second}) EXPECT_EQ(preloaded.searchZ(q, {}, 5), loaded.searchZ(q, {}, 5));
  }
  // A preload dropped while it reads stops without being waited for by anyone else.
  { SearchIndex::Preload dropped(catalog.path()); }
  { SearchIndex::Preload dropped(catalog.path(), 1); }
}

// A preload read in two parts at once gives the rows of one read, in the
// same order with the same slots: with trashed items and frames of another
// length in both parts, and videos whose frames span the split.
TEST_F(SearchIndexLoad, PreloadInTwoPartsGivesTheRowsOfOneRead) {
  const size_t d = dim();
  std::mt19937 rng(17);
  const Vec shortFrame(d / 2, 0.1f);
  std::vector<int64_t> trashed;
  for (int i = 0; i < 40; ++i) {
    const bool video = i % 3 == 0;
    std::vector<Catalog::FrameInput> frames;
    for (int f = 0; f < (video ? 3 : 1); ++f) frames.push_back({video ? f * 1.5 : -1, randomUnit(rng, d)});
    if (i % 7 == 3) frames.push_back({9.0, shortFrame});
    const std::string path = "/f" + std::to_string(i) + (video ? ".mov" : ".jpg");
    const int64_t id = catalog.items().upsertItem({"v1", path, video ? Catalog::Kind::video : Catalog::Kind::photo, 1, 1,
                                                   frames, "", "", video ? 4.5 : 0, "", ""});
    if (i % 9 == 1) trashed.push_back(id);
  }
  catalog.trash().markTrashed(trashed);

  SearchIndex loaded;
  loaded.load(catalog);
  const auto& expected = SearchIndexTestAccess::rows(loaded);
  ASSERT_GT(expected.itemIDs.size(), 40u);
  for (int64_t framesInParts : {int64_t{1}, int64_t{1000000}}) {
    SCOPED_TRACE(framesInParts);
    SearchIndex::Preload preload(catalog.path(), framesInParts);
    SearchIndex preloaded;
    {
      StatementLog log(catalog);
      preloaded.load(catalog, preload);
      EXPECT_TRUE(log.startingWith("SELECT f.id").empty());  // the preload's rows were taken
    }
    const auto& rows = SearchIndexTestAccess::rows(preloaded);
    EXPECT_EQ(rows.itemIDs, expected.itemIDs);
    EXPECT_EQ(rows.frameIDs, expected.frameIDs);
    EXPECT_EQ(rows.tss, expected.tss);
    EXPECT_EQ(rows.slots, expected.slots);
    EXPECT_EQ(rows.slotItems, expected.slotItems);
    ASSERT_EQ(rows.matrix.size(), expected.matrix.size());
    EXPECT_EQ(std::memcmp(rows.matrix.data(), expected.matrix.data(), expected.matrix.size() * sizeof(float)), 0);
  }
}

// A file in rollback-journal mode (a compacted copy put back in place) is
// switched to WAL before the preload reads it, so the catalog opens on it
// beside the read and the rows read ahead are taken.
TEST_F(SearchIndexLoad, PreloadOfARollbackJournalCopySwitchesItFirst) {
  std::mt19937 rng(13);
  const Vec kept = randomUnit(rng, dim());
  catalog.items().upsertItem({"v1", "/a.jpg", Catalog::Kind::photo, 1, 1, {{-1, kept}}, "", "", 0, "", ""});
  const fs::path copy = catalog.path().parent_path() / "copy" / "catalog.sqlite";
  fs::create_directories(copy.parent_path());
  catalog.copy(copy);
  auto journalBytes = [&] { return test::readFile(copy).substr(18, 2); };
  ASSERT_EQ(journalBytes(), std::string("\x01\x01"));

  SearchIndex::Preload preload(copy);
  EXPECT_EQ(journalBytes(), std::string("\x02\x02")) << "switched before the read began";
  Catalog reopened(copy);
  SearchIndex index;
  {
    StatementLog log(reopened);
    index.load(reopened, preload);
    EXPECT_THAT(log.startingWith("SELECT f.id"), IsEmpty()) << "the frames are read once";
  }
  EXPECT_EQ(index.count(), 1);
  EXPECT_EQ(index.searchZ(kept, {}, 1).at(0).itemID, 1);
}

TEST(SearchIndexConcurrency, SearchesWhileRowsComeAndGo) {
  const size_t d = dim();
  SearchIndex index;
  std::mt19937 seed(9);
  index.setHubBank(randomVectors(seed, 3));
  for (int64_t item = 0; item < 100; ++item) {
    index.append(item, {frame(item * 2, 0, randomUnit(seed, d)), frame(item * 2 + 1, 1, randomUnit(seed, d))});
  }
  std::atomic<int64_t> next{100};
  std::mt19937 changes(13);
  auto alongside = [&] {
    int64_t item = next++;
    index.append(item, {frame(item * 2, 0, randomUnit(changes, d)), frame(item * 2 + 1, 1, randomUnit(changes, d))});
    index.remove(item - 100);
  };
  int failures = runConcurrently(
      4, 60,
      [&](int thread, int round) {
        std::mt19937 rng(unsigned(thread * 1000 + round));
        Vec q = randomUnit(rng, d);
        auto hits = index.searchZ(q, randomVectors(rng, 2), 20, [](int64_t item) { return item % 3 != 0; });
        std::set<int64_t> items;
        for (size_t i = 0; i < hits.size(); ++i) {
          if (hits[i].itemID % 3 == 0 || !items.insert(hits[i].itemID).second) return false;
          if (hits[i].frameID / 2 != hits[i].itemID) return false;
          if (i > 0 && hits[i].z > hits[i - 1].z) return false;
        }
        auto groups = index.groupScores(std::vector<Vectors>{Vectors{q}});
        return hits.size() == 20 && groups.size() >= 100 && index.count() >= 200;
      },
      alongside);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(index.count(), 200);
}

// Searches queued while the rows are held are scored in one pass when they
// are let go: each gets exactly the hits it gets when it runs alone, whatever
// its vectors, ranking, filter and k, and one that cannot be scored gets none
// without spoiling the others.
TEST(SearchIndexConcurrency, SearchesScoredInOnePassEachGetTheirOwnHits) {
  const size_t d = dim();
  SearchIndex index;
  std::mt19937 rng(21);
  index.setHubBank(randomVectors(rng, 4));
  for (int64_t item = 0; item < 3000; ++item) {
    std::vector<Catalog::Frame> frames{frame(item * 2, 0, randomUnit(rng, d))};
    if (item % 5 == 0) frames.push_back(frame(item * 2 + 1, 1, randomUnit(rng, d)));
    index.append(item, frames);
  }
  struct Search {
    const char* name;
    bool byZ;
    size_t aspects;
    int64_t k;
    int filterModulo;  // 0: none
    size_t length;
  } searches[] = {
      {"z, no aspects", true, 0, 25, 0, d},
      {"z, two aspects", true, 2, 40, 0, d},
      {"z, three aspects, filtered", true, 3, 10, 3, d},
      {"z, one aspect is ignored", true, 1, 30, 0, d},
      {"raw", false, 0, 20, 0, d},
      {"raw, filtered", false, 0, 15, 2, d},
      {"k 0", true, 0, 0, 0, d},
      {"query of another length", true, 2, 10, 0, d + 1},
      {"z, no aspects, first k", true, 0, 3, 0, d},
  };
  struct Asked {
    Vec query;
    Vectors aspects;
    SearchIndex::Filter filter;
  };
  std::vector<Asked> asked;
  for (const Search& s : searches) {
    Asked a{randomUnit(rng, s.length), randomVectors(rng, s.aspects), {}};
    if (s.filterModulo != 0) a.filter = [m = s.filterModulo](int64_t item) { return item % m != 0; };
    asked.push_back(std::move(a));
  }
  using Hits = std::pair<std::vector<ZHit>, std::vector<SearchIndex::RawHit>>;
  auto searchOne = [&](size_t i) {
    const Search& s = searches[i];
    const Asked& a = asked[i];
    if (s.byZ) return Hits{index.searchZ(a.query, a.aspects, s.k, a.filter), {}};
    return Hits{{}, index.search(a.query, s.k, a.filter)};
  };
  const size_t n = std::size(searches);
  std::vector<Hits> alone;
  for (size_t i = 0; i < n; ++i) alone.push_back(searchOne(i));

  std::vector<Hits> together(n);
  std::vector<std::thread> threads;
  {
    MutexLock hold(SearchIndexTestAccess::rowsLock(index));
    for (size_t i = 0; i < n; ++i) threads.emplace_back([&, i] { together[i] = searchOne(i); });
    while (SearchIndexTestAccess::waiting(index) < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(searches[i].name);
    EXPECT_EQ(together[i], alone[i]);
    const size_t expected = searches[i].length != d ? 0 : size_t(searches[i].k);
    EXPECT_EQ(together[i].first.size() + together[i].second.size(), expected);
  }
}

// Three searches that meet in one pass: the first starts it, the second
// (with aspects, filtered) and the third (raw) arrive while it runs, each
// asked alone beforehand.
struct JoiningSearches {
  Vec first;
  Vec second;
  Vectors secondAspects;
  Vec third;
  SearchIndex::Filter odd = [](int64_t item) { return item % 2 == 1; };
  std::vector<ZHit> firstAlone, secondAlone, firstTogether, secondTogether;
  std::vector<SearchIndex::RawHit> thirdAlone, thirdTogether;
  std::vector<std::thread> late;

  JoiningSearches(std::mt19937& rng, size_t d)
      : first(randomUnit(rng, d)), second(randomUnit(rng, d)), secondAspects(randomVectors(rng, 2)),
        third(randomUnit(rng, d)) {}

  // Alone, one after another: each pass ends where it began.
  void alone(const SearchIndex& index) {
    firstAlone = index.searchZ(first, {}, 30);
    secondAlone = index.searchZ(second, secondAspects, 20, odd);
    thirdAlone = index.search(third, 25);
  }
  // The second or the third search on a thread of its own, once it waits
  // for the scan.
  void arrive(const SearchIndex& index, bool secondOne) {
    if (secondOne) {
      late.emplace_back([&] { secondTogether = index.searchZ(second, secondAspects, 20, odd); });
    } else {
      late.emplace_back([&] { thirdTogether = index.search(third, 25); });
    }
    while (SearchIndexTestAccess::waiting(index) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The first search, with the late ones arriving as it runs; then each
  // search's hits are those it got alone.
  void together(const SearchIndex& index) {
    firstTogether = index.searchZ(first, {}, 30);
    for (auto& t : late) t.join();
    EXPECT_EQ(firstTogether, firstAlone);
    EXPECT_EQ(secondTogether, secondAlone);
    EXPECT_EQ(thirdTogether, thirdAlone);
    EXPECT_EQ(firstAlone.size(), 30u);
    EXPECT_EQ(thirdAlone.size(), 25u);
  }
};

// An index with a hub bank of three vectors and `items` items of one frame
// each (frame id the item's, no time), or with secondEvery, of a first frame
// and a second one for every secondEvery-th item.
void fillJoiningIndex(SearchIndex& index, std::mt19937& rng, int64_t items, int64_t secondEvery) {
  const size_t d = dim();
  index.setHubBank(randomVectors(rng, 3));
  for (int64_t item = 0; item < items; ++item) {
    if (secondEvery == 0) {
      index.append(item, {frame(item, -1, randomUnit(rng, d))});
      continue;
    }
    std::vector<Catalog::Frame> frames{frame(item * 2, 0, randomUnit(rng, d))};
    if (item % secondEvery == 0) frames.push_back(frame(item * 2 + 1, 1, randomUnit(rng, d)));
    index.append(item, frames);
  }
}

// Searches that arrive while a pass is under way join it at the next
// segment and are scored over the segments they missed once the scan comes
// round: each still gets exactly the hits it gets alone, the search already
// in the pass too.
TEST(SearchIndexConcurrency, SearchesJoiningAPassMidwayGetTheirOwnHits) {
  SearchIndex index;
  std::mt19937 rng(33);
  // Nine blocks of rows: five segments of two blocks, the last one short.
  fillJoiningIndex(index, rng, 8 * 1024 + 300, 0);
  JoiningSearches searches(rng, dim());
  std::atomic<bool> armed{false};
  std::vector<size_t> seen;
  SearchIndexTestAccess::segments(index, 1, [&](size_t segment) {
    if (!armed.load()) return;
    seen.push_back(segment);
    // After the first segment of the first search, the second arrives; after
    // the third, the third.
    if (seen.size() == 1) {
      searches.arrive(index, true);
    } else if (seen.size() == 3) {
      searches.arrive(index, false);
    } else if (seen.size() == 8) {
      armed.store(false);
    }
  });
  searches.alone(index);
  armed.store(true);
  searches.together(index);
  // One scan: the first search's five segments, then round again to where
  // the third joined.
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4, 0, 1, 2));
}

// A search that arrives while a segment is being scored cuts it short
// after the blocks already taken and joins the pass at the next block: the
// scan goes on over the rest of the segment and comes round only to that
// block. Each search, those already in too, gets exactly its hits alone.
TEST(SearchIndexConcurrency, SearchesCuttingASegmentShortGetTheirOwnHits) {
  SearchIndex index;
  std::mt19937 rng(47);
  // Nine blocks of rows, in three segments of three blocks: small enough for
  // the scanning thread to score each segment alone, block after block.
  fillJoiningIndex(index, rng, 8 * 1024 + 500, 20);
  ASSERT_EQ(index.count(), 8 * 1024 + 500 + 435);
  JoiningSearches searches(rng, dim());
  std::atomic<bool> armed{false};
  std::vector<size_t> segmentsSeen, blocksSeen;
  SearchIndexTestAccess::segments(index, 3, [&](size_t segment) {
    if (armed.load()) segmentsSeen.push_back(segment);
  });
  SearchIndexTestAccess::afterBlock(index, [&](size_t block) {
    if (!armed.load()) return;
    blocksSeen.push_back(block);
    // The second search arrives as the second block is scored, the third as
    // the seventh is (the first of the last segment).
    if (blocksSeen.size() == 2) searches.arrive(index, true);
    if (blocksSeen.size() == 7) searches.arrive(index, false);
  });
  searches.alone(index);
  armed.store(true);
  searches.together(index);
  armed.store(false);
  // Every block once for the first search; the second joined at block 2 and
  // the third at block 7, each at a cut, and the scan came round to block 7.
  EXPECT_THAT(blocksSeen, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6));
  // The parts scored: [0, 2) cut, [2, 3), [3, 6), [6, 7) cut, [7, 9) where
  // the first search is done, [0, 2) where the second is, then [2, 3),
  // [3, 6) and [6, 7) for the third.
  EXPECT_THAT(segmentsSeen, ElementsAre(0, 0, 1, 2, 2, 0, 0, 1, 2));
}

}  // namespace
}  // namespace quorvin::test

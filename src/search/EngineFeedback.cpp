// Feedback learning: marks stored with the query they were given for, and
// the re-ranking of later hits by the marks of the same or a similar query.
#include "search/EngineFeedback.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "catalog/OrganiserStore.h"
#include "platform/PlainText.h"
#include "platform/UnicodeText.h"
#include "search/QueryWords.h"

namespace quorvin {

namespace {

// Turns stored marks into boosts on search scores. Recording reduces the query to its learning
// text, embeds it, stores the mark in the catalog and then drops the cached marks, so the next
// reader loads them again. Re-ranking takes a snapshot of that cache, sums a boost per item from
// the marks whose query matches by words or by vector, pulls in boosted items the hits lack, and
// sorts again.
constexpr float kDefaultLearnFrom = 0.96f;
// A stored query as close as this counts fully.
constexpr float kFullWeightFrom = 0.995f;
constexpr float kPositiveFactor = 2.5f;
constexpr float kNegativeFactor = 4.0f;

// Walks the length of a, so b must be at least as long; applyLearning compares the sizes first.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(sum);
}

}  // namespace

float Engine::Feedback::learnFromSetting(const char* value) {
  if (value == nullptr) return kDefaultLearnFrom;
  std::optional<float> parsed = parseFiniteFloat(value);
  // Outside [-1, 0.995) the weight would divide by zero or turn signs.
  if (!parsed || *parsed < -1.0f || *parsed >= kFullWeightFrom) return kDefaultLearnFrom;
  return *parsed;
}

float Engine::Feedback::learnFrom() {
  static const float from = learnFromSetting(std::getenv("QUORVIN_LEARN_FROM"));
  return from;
}

// Reading and filling happen under one lock, so concurrent callers load the catalog once. The
// shared pointer lets a caller go on iterating its snapshot after a change resets marks_.
std::shared_ptr<const Engine::LearnedMarks> Engine::Feedback::loadedFeedback() {
  MutexLock lock(engine_.feedbackLock_);
  if (!engine_.marks_) {
    auto marks = std::make_shared<LearnedMarks>();
    try {
      for (auto& mark : engine_.catalog_->organiser().allFeedback()) {
        // Taken before the mark is moved from on the next line.
        std::set<std::string> words = QueryWords::contentWords(mark.query);
        marks->push_back({std::move(mark), std::move(words)});
      }
    } catch (const Catalog::CatalogError&) {
      marks->clear();  // learning stays off until the next change
    }
    engine_.marks_ = std::move(marks);
  }
  return engine_.marks_;
}

std::optional<Engine::Feedback::LearningVector> Engine::Feedback::learningVector(const std::string& query) {
  std::string rest = engine_.peopleNamed(query).rest;
  std::string text = engine_.normalizer_.normalize(QueryWords::kindHint(rest).second);
  // Checked before embedding, so a query made only of names or a kind word never reaches the
  // encoder.
  if (QueryWords::whiteSpaceWords(text).empty()) return std::nullopt;
  std::vector<float> vector = engine_.embedQuery(text);
  return LearningVector{std::move(text), std::move(vector)};
}

void Engine::Feedback::recordFeedback(const std::string& query, int64_t itemID, int64_t signal) {
  std::optional<LearningVector> learned = learningVector(query);
  if (!learned) return;
  engine_.catalog_->organiser().addFeedback(learned->text, learned->vector, itemID, signal);
  MutexLock lock(engine_.feedbackLock_);
  // Reset after the store: dropped earlier, the cache could be refilled from the old marks and
  // stay stale.
  engine_.marks_.reset();
}

void Engine::Feedback::recordFeedback(const std::string& query, const std::vector<int64_t>& itemIDs, int64_t signal) {
  // Leaves before the query is embedded, as there is nothing to mark.
  if (itemIDs.empty()) return;
  std::optional<LearningVector> learned = learningVector(query);
  if (!learned) return;
  engine_.catalog_->organiser().addFeedback(learned->text, learned->vector, itemIDs, signal);
  MutexLock lock(engine_.feedbackLock_);
  engine_.marks_.reset();
}

int64_t Engine::Feedback::feedbackCount() { return static_cast<int64_t>(loadedFeedback()->size()); }

void Engine::Feedback::clearFeedback() {
  engine_.catalog_->organiser().clearFeedback();
  MutexLock lock(engine_.feedbackLock_);
  engine_.marks_.reset();
}

std::vector<SearchIndex::ZHit> Engine::Feedback::applyLearning(
    const std::vector<SearchIndex::ZHit>& hits, const std::vector<float>& query, const std::string& text,
    const SearchIndex::Vectors& aspects, const std::optional<std::unordered_set<int64_t>>& allowed) {
  const std::shared_ptr<const LearnedMarks> marks = loadedFeedback();
  if (marks->empty()) return hits;

  const std::set<std::string> words = QueryWords::contentWords(text);
  const float from = learnFrom();
  std::unordered_map<int64_t, float> boost;
  for (const auto& [mark, markWords] : *marks) {
    float w;
    // Equal word sets count fully whatever the vectors say. Empty sets are excluded, since
    // otherwise two queries without content words would match each other.
    if (!words.empty() && words == markWords) {
      w = 1.0f;
    } else {
      // Vectors of different lengths cannot be compared, so such a mark counts only through its
      // words.
      if (mark.embedding.size() != query.size()) continue;
      // Rises linearly from 0 at the threshold to 1 at 0.995. With 0.96, a similarity of 0.9775
      // gives 0.0175 / 0.035 = 0.5, so a signal of 1 adds 2.5 × 0.5 = 1.25 and a signal of -1
      // takes away 2.0.
      w = (dot(mark.embedding, query) - from) / (kFullWeightFrom - from);
      // Written as a negation so that NaN is skipped too.
      if (!(w > 0)) continue;
      w = std::min(w, 1.0f);
    }
    const float factor = mark.signal > 0 ? kPositiveFactor : kNegativeFactor;
    // Marks on the same item add up, so opposite ones can cancel out.
    boost[mark.itemID] += factor * (w * static_cast<float>(mark.signal));
  }
  if (boost.empty()) return hits;

  std::vector<SearchIndex::ZHit> ranked = hits;
  std::unordered_set<int64_t> present;
  for (const auto& hit : hits) present.insert(hit.itemID);
  std::unordered_set<int64_t> missing;
  for (const auto& [id, value] : boost) {
    // Only a positive total brings an item in; a negative one merely lowers a hit already present.
    if (value > 0 && !present.count(id) && (!allowed || allowed->count(id))) missing.insert(id);
  }
  if (!missing.empty()) {
    auto fetched = engine_.index_->searchZ(query, aspects, static_cast<int64_t>(missing.size()),
                                           [&missing](int64_t id) { return missing.count(id) > 0; });
    ranked.insert(ranked.end(), fetched.begin(), fetched.end());
  }
  // Runs after the fetched items are appended, so they get their boost on top of their own z.
  for (auto& hit : ranked) {
    if (auto found = boost.find(hit.itemID); found != boost.end()) hit.z += found->second;
  }
  // Stable, so hits with equal z keep their earlier order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const SearchIndex::ZHit& a, const SearchIndex::ZHit& b) { return a.z > b.z; });
  return ranked;
}

}  // namespace quorvin

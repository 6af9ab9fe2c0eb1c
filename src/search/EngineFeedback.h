#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/Engine.h"

namespace quorvin {

// The engine's feedback learning: marks stored with the query they were
// given for, and the re-ranking of later hits by the marks of the same or a
// similar query. The stored marks are cached until they change. A view of
// its engine, reached as engine.feedback(); any thread.
// Lock: the engine's feedbackLock_ guards the cached marks, marks_.
class Engine::Feedback : Part {
 public:
  using Part::Part;

  // The learning text of a query and its embedding.
  struct LearningVector {
    std::string text;
    std::vector<float> vector;
  };

  // Stores the mark under the query's learning text and vector; a query with
  // no learning text stores nothing. Throws the text encoder's errors and
  // Catalog::CatalogError.
  void recordFeedback(const std::string& query, int64_t itemID, int64_t signal);
  // The same mark for each listed item the catalog holds (others are
  // skipped), the learning vector made once and the marks stored together.
  void recordFeedback(const std::string& query, const std::vector<int64_t>& itemIDs, int64_t signal);
  // The number of stored marks; 0 when they cannot be read.
  int64_t feedbackCount();
  // Deletes every mark. Throws Catalog::CatalogError.
  void clearFeedback();
  // The hits re-ranked by the stored marks of the same or a similar query:
  // each counted mark moves its item's z by 2.5 × weight × signal (4.0 for
  // a signal not above 0); positively marked items missing from the hits are
  // fetched from the index when `allowed` admits them. Never throws.
  std::vector<SearchIndex::ZHit> applyLearning(const std::vector<SearchIndex::ZHit>& hits,
                                               const std::vector<float>& query, const std::string& text,
                                               const SearchIndex::Vectors& aspects,
                                               const std::optional<std::unordered_set<int64_t>>& allowed);
  // The query without named people and kind word, normalised, and its query
  // vector; absent when nothing but white space is left. Throws the text
  // encoder's errors.
  std::optional<LearningVector> learningVector(const std::string& query);

  // QUORVIN_LEARN_FROM, read once per process: the similarity from which a
  // stored query starts to count.
  static float learnFrom();
  // The whole text as a C-locale number within [-1, 0.995); 0.96 otherwise.
  static float learnFromSetting(const char* value);

 private:
  // The cached marks, read from the catalog when absent (empty on an error).
  std::shared_ptr<const LearnedMarks> loadedFeedback();
};

}  // namespace quorvin

// The user's judgements of search results, with the query's embedding.
#include <unordered_set>

#include "catalog/Catalog.h"

namespace quorvin {

void Catalog::addFeedback(const std::string& query, const std::vector<float>& embedding, int64_t itemID,
                          int64_t signal) {
  transaction([&] {
    run("DELETE FROM search_feedback WHERE query=? AND item_id=?", {query, itemID});
    run("INSERT INTO search_feedback(query, qemb, item_id, signal, at) VALUES(?, ?, ?, ?, ?)",
        {query, encodeEmbedding(embedding), itemID, signal, currentTime()});
  });
}

void Catalog::addFeedback(const std::string& query, const std::vector<float>& embedding,
                          const std::vector<int64_t>& itemIDs, int64_t signal) {
  if (itemIDs.empty()) return;
  // One row per item, also when an id repeats across statements.
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  for (int64_t id : itemIDs) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  const Blob vector = encodeEmbedding(embedding);
  const double at = currentTime();
  transaction([&] {
    runInChunks("DELETE FROM search_feedback WHERE query=? AND item_id IN (", {query}, ids);
    // Selecting the ids from items skips those the catalog lacks.
    runInChunks(
        "INSERT INTO search_feedback(query, qemb, item_id, signal, at) SELECT ?, ?, id, ?, ? FROM items WHERE id IN (",
        {query, vector, signal, at}, ids);
  });
}

std::vector<Catalog::Feedback> Catalog::allFeedback() {
  return query("SELECT query, qemb, item_id, signal FROM search_feedback", {}, [](const Row& r) {
    return Feedback{r.text(0), r.embedding(1), r.integer(2), r.integer(3)};
  });
}

void Catalog::clearFeedback() { run("DELETE FROM search_feedback", {}); }

}  // namespace quorvin

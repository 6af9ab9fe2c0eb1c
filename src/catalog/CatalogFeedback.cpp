// The user's judgements of search results, with the query's embedding.
#include "catalog/Catalog.h"

namespace quorvin {

void Catalog::addFeedback(const std::string& query, const std::vector<float>& embedding, int64_t itemID,
                          int64_t signal) {
  std::lock_guard<std::recursive_mutex> lock(tx_);
  run("DELETE FROM search_feedback WHERE query=? AND item_id=?", {query, itemID});
  run("INSERT INTO search_feedback(query, qemb, item_id, signal, at) VALUES(?, ?, ?, ?, ?)",
      {query, encodeEmbedding(embedding), itemID, signal, currentTime()});
}

std::vector<Catalog::Feedback> Catalog::allFeedback() {
  return query("SELECT query, qemb, item_id, signal FROM search_feedback", {}, [](const Row& r) {
    return Feedback{r.text(0), r.embedding(1), r.integer(2), r.integer(3)};
  });
}

void Catalog::clearFeedback() { run("DELETE FROM search_feedback", {}); }

}  // namespace quorvin

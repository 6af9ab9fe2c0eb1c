// Free-text tags on items, and the user's judgements of search results with
// the query's embedding.
#include "catalog/OrganiserStore.h"

#include <unordered_set>

#include "catalog/Catalog.h"
#include "platform/Checks.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;
using Blob = Catalog::Blob;

}  // namespace

void OrganiserStore::addTag(const std::string& tag, const std::vector<int64_t>& items) {
  if (items.empty()) return;
  // Selecting the ids from items skips those the catalog lacks, which the
  // foreign key would refuse.
  catalog_.transaction([&] {
    // The ids may take several statements, and the transaction makes them all or nothing. The
    // tag's placeholder comes before the id list, matching the order in which the values are
    // bound. OR IGNORE passes over a pair that is already stored.
    catalog_.runInChunks("INSERT OR IGNORE INTO item_tags(item_id, tag) SELECT id, ? FROM items WHERE id IN (", {tag},
                         items);
  });
}

void OrganiserStore::removeTag(const std::string& tag, const std::optional<std::vector<int64_t>>& items) {
  // No list removes the tag from every item, while an empty list removes nothing; mixing them up
  // would wipe the tag.
  if (!items) {
    catalog_.run("DELETE FROM item_tags WHERE tag=?", {tag});
    return;
  }
  if (items->empty()) return;
  catalog_.transaction(
      [&] { catalog_.runInChunks("DELETE FROM item_tags WHERE tag=? AND item_id IN (", {tag}, *items); });
}

void OrganiserStore::renameTag(const std::string& from, const std::string& to) {
  // One transaction, so that a failure never leaves the items with both tags.
  catalog_.transaction([&] {
    QUORVIN_DCHECK(catalog_.inTransaction());  // never both tags on an item after a failure
    // If items 1 and 2 have "sea" and item 2 also has "ocean", renaming "sea" to "ocean" adds a
    // row for item 1, ignores the one for item 2, and the delete then drops "sea" from both.
    catalog_.run("INSERT OR IGNORE INTO item_tags(item_id, tag) SELECT item_id, ? FROM item_tags WHERE tag=?",
                 {to, from});
    // The second test covers a rename to the same name, where the delete would otherwise remove
    // the tag from every item.
    catalog_.run("DELETE FROM item_tags WHERE tag=? AND tag <> ?", {from, to});
  });
}

std::vector<Catalog::TagCount> OrganiserStore::tagCounts() {
  // The join leaves trashed items out, so a tag found only on those has no row at all. Equal
  // counts are ordered by name, ignoring ASCII case.
  return catalog_.query(
      "SELECT t.tag, COUNT(*) FROM item_tags t JOIN items i ON i.id = t.item_id AND i.gone_at IS NULL GROUP BY t.tag "
      "ORDER BY COUNT(*) DESC, t.tag COLLATE NOCASE",
      {}, [](const Row& row) {
        return TagCount{row.text(0), row.integer(1)};
      });
}

std::unordered_map<int64_t, std::vector<std::string>> OrganiserStore::tags(const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, std::vector<std::string>> byItem;
  if (ids.empty()) return byItem;
  // The sort by tag puts each item's list in order, as rows are appended as they arrive. Items
  // without tags get no entry.
  catalog_.each(
      "SELECT item_id, tag FROM item_tags WHERE item_id IN (" + Catalog::placeholderList(ids.size()) + ") ORDER BY tag",
      Catalog::idValues(ids), [&](const Row& row) { byItem[row.integer(0)].push_back(row.text(1)); });
  return byItem;
}

std::vector<int64_t> OrganiserStore::itemIDsTagged(const std::string& tag, int64_t limit) {
  return catalog_.query(
      "SELECT t.item_id FROM item_tags t JOIN items i ON i.id = t.item_id AND i.gone_at IS NULL WHERE t.tag=? "
      "ORDER BY i.mtime DESC LIMIT ?",
      {tag, limit}, [](const Row& row) { return row.integer(0); });
}

void OrganiserStore::addFeedback(const std::string& query, const std::vector<float>& embedding, int64_t itemID,
                                 int64_t signal) {
  catalog_.transaction([&] {
    // A new judgement replaces the earlier one for the same query text and item; the embedding
    // plays no part in the match.
    catalog_.run("DELETE FROM search_feedback WHERE query=? AND item_id=?", {query, itemID});
    catalog_.run("INSERT INTO search_feedback(query, qemb, item_id, signal, at) VALUES(?, ?, ?, ?, ?)",
                 {query, Catalog::encodeEmbedding(embedding), itemID, signal, Catalog::currentTime()});
  });
}

void OrganiserStore::addFeedback(const std::string& query, const std::vector<float>& embedding,
                                 const std::vector<int64_t>& itemIDs, int64_t signal) {
  if (itemIDs.empty()) return;
  // One row per item, also when an id repeats across statements.
  std::vector<int64_t> ids;
  // All deletes run before the first insert, so an id present in two chunks would otherwise be
  // inserted twice.
  std::unordered_set<int64_t> seen;
  for (int64_t id : itemIDs) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  // Encoding and time are taken once, so all rows of the call carry the same vector and time.
  const Blob vector = Catalog::encodeEmbedding(embedding);
  const double at = Catalog::currentTime();
  catalog_.transaction([&] {
    catalog_.runInChunks("DELETE FROM search_feedback WHERE query=? AND item_id IN (", {query}, ids);
    // Selecting the ids from items skips those the catalog lacks.
    catalog_.runInChunks(
        "INSERT INTO search_feedback(query, qemb, item_id, signal, at) SELECT ?, ?, id, ?, ? FROM items WHERE id IN (",
        {query, vector, signal, at}, ids);
  });
}

std::vector<Catalog::Feedback> OrganiserStore::allFeedback() {
  return catalog_.query("SELECT query, qemb, item_id, signal FROM search_feedback", {}, [](const Row& r) {
    return Feedback{r.text(0), r.embedding(1), r.integer(2), r.integer(3)};
  });
}

void OrganiserStore::clearFeedback() { catalog_.run("DELETE FROM search_feedback", {}); }

}  // namespace quorvin

// Free-text tags on items, and the per-item lookups of tags and places.
#include "catalog/Catalog.h"

namespace quorvin {

// Keeps one item_tags row per item and tag, and answers lookups of tags and places. Adding or
// removing over a list of ids goes in chunks within one transaction. The tag column ignores ASCII
// case, so "Beach" and "beach" are one tag. Trashed items keep their tags, but the counts and the
// lookup by tag join on gone_at and leave them out.
void Catalog::addTag(const std::string& tag, const std::vector<int64_t>& items) {
  if (items.empty()) return;
  // Selecting the ids from items skips those the catalog lacks, which the
  // foreign key would refuse.
  transaction([&] {
    runInChunks("INSERT OR IGNORE INTO item_tags(item_id, tag) SELECT id, ? FROM items WHERE id IN (", {tag}, items);
  });
}

// No list means every item, while an empty list means none and deletes nothing.
void Catalog::removeTag(const std::string& tag, const std::optional<std::vector<int64_t>>& items) {
  if (!items) {
    run("DELETE FROM item_tags WHERE tag=?", {tag});
    return;
  }
  if (items->empty()) return;
  transaction([&] { runInChunks("DELETE FROM item_tags WHERE tag=? AND item_id IN (", {tag}, *items); });
}

void Catalog::renameTag(const std::string& from, const std::string& to) {
  // One transaction, so that a failure never leaves the items with both tags.
  transaction([&] {
    run("INSERT OR IGNORE INTO item_tags(item_id, tag) SELECT item_id, ? FROM item_tags WHERE tag=?", {to, from});
    // Renaming "beach" to "Beach" inserts nothing, since the rows already exist under NOCASE; the
    // second test then keeps this delete from removing them.
    run("DELETE FROM item_tags WHERE tag=? AND tag <> ?", {from, to});
  });
}

std::vector<Catalog::TagCount> Catalog::tagCounts() {
  return query(
      "SELECT t.tag, COUNT(*) FROM item_tags t JOIN items i ON i.id = t.item_id AND i.gone_at IS NULL GROUP BY t.tag "
      "ORDER BY COUNT(*) DESC, t.tag COLLATE NOCASE",
      {}, [](const Row& row) {
        return TagCount{row.text(0), row.integer(1)};
      });
}

// Items without tags have no entry in the map.
std::unordered_map<int64_t, std::vector<std::string>> Catalog::tags(const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, std::vector<std::string>> byItem;
  if (ids.empty()) return byItem;
  each("SELECT item_id, tag FROM item_tags WHERE item_id IN (" + placeholderList(ids.size()) + ") ORDER BY tag",
       idValues(ids), [&](const Row& row) { byItem[row.integer(0)].push_back(row.text(1)); });
  return byItem;
}

std::unordered_map<int64_t, std::string> Catalog::places(const std::vector<int64_t>& ids) {
  return textByID("SELECT id, place FROM items WHERE place <> '' AND id IN (", ids);
}

// Newest first; SQLite takes a negative limit as no limit.
std::vector<int64_t> Catalog::itemIDsTagged(const std::string& tag, int64_t limit) {
  return query(
      "SELECT t.item_id FROM item_tags t JOIN items i ON i.id = t.item_id AND i.gone_at IS NULL WHERE t.tag=? "
      "ORDER BY i.mtime DESC LIMIT ?",
      {tag, limit}, [](const Row& row) { return row.integer(0); });
}

}  // namespace quorvin

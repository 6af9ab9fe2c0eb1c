// Free-text tags on items, and the per-item lookups of tags and places.
#include "catalog/Catalog.h"

namespace quorvin {

void Catalog::addTag(const std::string& tag, const std::vector<int64_t>& items) {
  std::lock_guard<std::recursive_mutex> lock(tx_);
  for (int64_t id : items) run("INSERT OR IGNORE INTO item_tags(item_id, tag) VALUES(?, ?)", {id, tag});
}

void Catalog::removeTag(const std::string& tag, const std::optional<std::vector<int64_t>>& items) {
  std::lock_guard<std::recursive_mutex> lock(tx_);
  if (!items) {
    run("DELETE FROM item_tags WHERE tag=?", {tag});
    return;
  }
  for (int64_t id : *items) run("DELETE FROM item_tags WHERE item_id=? AND tag=?", {id, tag});
}

void Catalog::renameTag(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(tx_);
  run("INSERT OR IGNORE INTO item_tags(item_id, tag) SELECT item_id, ? FROM item_tags WHERE tag=?", {to, from});
  run("DELETE FROM item_tags WHERE tag=? AND tag <> ?", {from, to});
}

std::vector<Catalog::TagCount> Catalog::tagCounts() {
  return query(
      "SELECT t.tag, COUNT(*) FROM item_tags t JOIN items i ON i.id = t.item_id AND i.gone_at IS NULL GROUP BY t.tag "
      "ORDER BY COUNT(*) DESC, t.tag COLLATE NOCASE",
      {}, [](const Row& row) {
        return TagCount{row.text(0), row.integer(1)};
      });
}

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

std::vector<int64_t> Catalog::itemIDs(const std::string& tag, int64_t limit) {
  return query(
      "SELECT t.item_id FROM item_tags t JOIN items i ON i.id = t.item_id AND i.gone_at IS NULL WHERE t.tag=? "
      "ORDER BY i.mtime DESC LIMIT ?",
      {tag, limit}, [](const Row& row) { return row.integer(0); });
}

}  // namespace quorvin

// Nested collections of items and saved searches.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "catalog/Catalog.h"
#include "catalog/OrganiserStore.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;

const char* const kCollectionsSQL =
    "SELECT c.id, c.name, COUNT(it.id),\n"
    "    (SELECT ci2.item_id FROM collection_items ci2 JOIN items i2 ON i2.id = ci2.item_id AND i2.gone_at IS NULL"
    " WHERE ci2.collection_id = c.id ORDER BY ci2.added_at DESC LIMIT 1),\n"
    "    c.parent, c.sort\n"
    "    FROM collections c LEFT JOIN collection_items ci ON ci.collection_id = c.id"
    " LEFT JOIN items it ON it.id = ci.item_id AND it.gone_at IS NULL\n"
    "    GROUP BY c.id ORDER BY c.sort, c.name COLLATE NOCASE";

bool nameTaken(const std::vector<Catalog::Collection>& all, const std::string& name,
               std::optional<int64_t> except = std::nullopt) {
  return std::any_of(all.begin(), all.end(),
                     [&](const Catalog::Collection& c) { return c.id != except && sameIgnoringCase(c.name, name); });
}

Catalog::Value idOrNull(std::optional<int64_t> id) { return id ? Catalog::Value(*id) : Catalog::Value(); }

using ParentOf = std::unordered_map<int64_t, std::optional<int64_t>>;

ParentOf parentsOf(const std::vector<Catalog::Collection>& all) {
  ParentOf parentOf;
  for (const Catalog::Collection& c : all) parentOf.emplace(c.id, c.parent);
  return parentOf;
}

// How the parent chain from `from` upwards ends: at a collection without a
// parent or without a row, at `target`, or in a loop that a damaged tree
// already holds.
enum class Chain { ends, meets, loops };

Chain walkUp(const ParentOf& parentOf, int64_t from, int64_t target) {
  std::unordered_set<int64_t> seen;
  for (std::optional<int64_t> current = from; current;) {
    if (*current == target) return Chain::meets;
    if (!seen.insert(*current).second) return Chain::loops;
    auto row = parentOf.find(*current);
    if (row == parentOf.end()) break;
    current = row->second;
  }
  return Chain::ends;
}

}  // namespace

std::vector<Catalog::Collection> OrganiserStore::collections() {
  return catalog_.query(kCollectionsSQL, {}, [](const Row& r) {
    Collection c;
    c.id = r.integer(0);
    c.name = r.text(1);
    c.count = r.integer(2);
    c.cover = r.optionalInteger(3);
    c.parent = r.optionalInteger(4);
    c.sort = r.real(5);
    return c;
  });
}

std::vector<Catalog::Collection> OrganiserStore::collectionTree() {
  return catalog_.query("SELECT id,name,parent,sort FROM collections", {}, [](const Row& r) {
    return Collection{r.integer(0), r.text(1), 0, std::nullopt, r.optionalInteger(2), r.real(3)};
  });
}

// The checks and the write of the operations below hold the connection lock, so no other
// caller's write can slip in between them.
std::variant<int64_t, Catalog::CollectionRefusal> OrganiserStore::createCollection(const std::string& name,
                                                                                   std::optional<int64_t> parent) {
  RecursiveMutexLock lock(catalog_.connectionLock_);
  const auto all = collectionTree();
  if (nameTaken(all, name)) return CollectionRefusal::taken;
  std::optional<double> last;
  for (const Collection& c : all) {
    if (c.parent == parent) last = std::max(last.value_or(c.sort), c.sort);
  }
  const double sort = last ? *last + 1 : 1.0;
  return catalog_.transaction([&]() -> std::variant<int64_t, CollectionRefusal> {
    catalog_.run("INSERT INTO collections(name, created_at, parent, sort) VALUES(?, ?, ?, ?)",
                 {name, Catalog::currentTime(), idOrNull(parent), sort});
    const int64_t id = catalog_.lastInsertRowID();
    // A parent without a row may be the id the new row was given (a deleted
    // collection's), or lead to it: the new row would lie below itself.
    if (parent && walkUp(parentsOf(all), *parent, id) == Chain::meets) {
      catalog_.run("DELETE FROM collections WHERE id=?", {id});
      return CollectionRefusal::loop;
    }
    return id;
  });
}

std::optional<Catalog::CollectionRefusal> OrganiserStore::renameCollection(int64_t id, const std::string& name) {
  RecursiveMutexLock lock(catalog_.connectionLock_);
  if (nameTaken(collectionTree(), name, id)) return CollectionRefusal::taken;
  catalog_.run("UPDATE collections SET name=? WHERE id=?", {name, id});
  return std::nullopt;
}

std::optional<Catalog::CollectionRefusal> OrganiserStore::moveCollection(int64_t id, std::optional<int64_t> parent,
                                                                         double sort) {
  RecursiveMutexLock lock(catalog_.connectionLock_);
  // Meeting the moved collection above the new parent would make a loop; a
  // chain that already loops (a damaged tree) is refused as well.
  if (parent && walkUp(parentsOf(collectionTree()), *parent, id) != Chain::ends) return CollectionRefusal::loop;
  catalog_.run("UPDATE collections SET parent=?, sort=? WHERE id=?", {idOrNull(parent), sort, id});
  return std::nullopt;
}

void OrganiserStore::deleteCollection(int64_t id) {
  RecursiveMutexLock lock(catalog_.connectionLock_);
  catalog_.run("DELETE FROM collection_items WHERE collection_id=?", {id});
  catalog_.run("UPDATE collections SET parent=(SELECT parent FROM collections WHERE id=?) WHERE parent=?", {id, id});
  catalog_.run("DELETE FROM collections WHERE id=?", {id});
}

void OrganiserStore::addToCollection(int64_t id, const std::vector<int64_t>& items) {
  if (items.empty()) return;
  RecursiveMutexLock lock(catalog_.connectionLock_);
  const double at = Catalog::currentTime();
  // Selecting the ids from items skips those the catalog lacks, which the
  // foreign key would refuse; a collection without a row is refused by it.
  catalog_.transaction([&] {
    catalog_.runInChunks(
        "INSERT OR IGNORE INTO collection_items(collection_id, item_id, added_at) SELECT ?, id, ? FROM items "
        "WHERE id IN (",
        {id, at}, items);
  });
}

void OrganiserStore::removeFromCollection(int64_t id, const std::vector<int64_t>& items) {
  if (items.empty()) return;
  catalog_.transaction([&] {
    catalog_.runInChunks("DELETE FROM collection_items WHERE collection_id=? AND item_id IN (", {id}, items);
  });
}

std::vector<int64_t> OrganiserStore::collectionItemIDs(int64_t id, int64_t limit) {
  return catalog_.query(
      "SELECT ci.item_id FROM collection_items ci JOIN items i ON i.id = ci.item_id AND i.gone_at IS NULL "
      "WHERE ci.collection_id=? ORDER BY ci.added_at DESC LIMIT ?",
      {id, limit}, [](const Row& r) { return r.integer(0); });
}

std::vector<Catalog::SavedSearch> OrganiserStore::savedSearches() {
  return catalog_.query("SELECT id, query, filters FROM saved_searches ORDER BY created_at DESC", {}, [](const Row& r) {
    return SavedSearch{r.integer(0), r.text(1), r.text(2)};
  });
}

void OrganiserStore::saveSearch(const std::string& query, const std::string& filters) {
  // Held so that two saves of one search cannot both insert.
  RecursiveMutexLock lock(catalog_.connectionLock_);
  catalog_.run("DELETE FROM saved_searches WHERE query=? AND filters=?", {query, filters});
  catalog_.run("INSERT INTO saved_searches(query, filters, created_at) VALUES(?, ?, ?)",
               {query, filters, Catalog::currentTime()});
}

void OrganiserStore::deleteSavedSearch(int64_t id) { catalog_.run("DELETE FROM saved_searches WHERE id=?", {id}); }

}  // namespace quorvin

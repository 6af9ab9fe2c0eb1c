#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

class Catalog;

// What the user organises: tags, nested collections, saved searches and the
// judgements of search results. A view of its catalog, reached as
// catalog.organiser(); any thread.
// Lock: none of its own; every call runs under the catalog's connection
// lock, held across the checks and the write of each collection change.
class OrganiserStore : public CatalogRecords {
 public:
  explicit OrganiserStore(Catalog& catalog) : catalog_(catalog) {}
  OrganiserStore(const OrganiserStore&) = delete;
  OrganiserStore& operator=(const OrganiserStore&) = delete;

  // Tags (OrganiserStore.cpp).
  // Gives the listed items the catalog holds the tag, in one transaction;
  // ids it lacks are skipped.
  void addTag(const std::string& tag, const std::vector<int64_t>& items);
  // Without a list, from every item, trashed ones included; a list in one
  // transaction.
  void removeTag(const std::string& tag, const std::optional<std::vector<int64_t>>& items);
  // Gives every item with `from` the tag `to` and drops `from`; merges into an
  // existing tag; a change of A-Z case only changes nothing.
  void renameTag(const std::string& from, const std::string& to);
  // Tags of live items, most used first, then by tag ignoring A-Z case.
  std::vector<TagCount> tagCounts();
  // Tags per item in tag order; items without tags have no entry.
  std::unordered_map<int64_t, std::vector<std::string>> tags(const std::vector<int64_t>& ids);
  // Live items with the tag, newest first.
  std::vector<int64_t> itemIDsTagged(const std::string& tag, int64_t limit);

  // Collections and saved searches (OrganiserStoreCollections.cpp).
  // Collection names are unique ignoring case (Unicode case folding).
  // Every collection, by sort value and then name ignoring case.
  std::vector<Collection> collections();
  // The new collection's id after its last sibling; taken when another
  // collection has the name. The parent need not have a row; loop (nothing
  // stored) when such a parent's id or chain leads to the new row's own id.
  std::variant<int64_t, CollectionRefusal> createCollection(const std::string& name, std::optional<int64_t> parent);
  // Taken when another collection has the name; none when the update ran,
  // also when no collection has that id.
  std::optional<CollectionRefusal> renameCollection(int64_t id, const std::string& name);
  // Loop when the parent is the collection itself or lies below it (or on a
  // damaged, looping chain); none when the update ran, also when no
  // collection has that id. A parent without a row is accepted.
  std::optional<CollectionRefusal> moveCollection(int64_t id, std::optional<int64_t> parent, double sort);
  // Deletes the collection and its memberships; its children move up.
  void deleteCollection(int64_t id);
  // Adds the listed items the catalog holds in one transaction (ids it lacks
  // are skipped); items already in it keep their added time. Throws the
  // foreign key's error when no collection has that id and an item is added.
  void addToCollection(int64_t id, const std::vector<int64_t>& items);
  // In one transaction.
  void removeFromCollection(int64_t id, const std::vector<int64_t>& items);
  // Live members, added last first.
  std::vector<int64_t> collectionItemIDs(int64_t id, int64_t limit);
  // Newest first.
  std::vector<SavedSearch> savedSearches();
  // Stores the search, replacing one with byte-equal query and filters.
  void saveSearch(const std::string& query, const std::string& filters);
  void deleteSavedSearch(int64_t id);

  // Search feedback (OrganiserStore.cpp).
  // Replaces the judgement of that query text (byte for byte) and item, in
  // one transaction.
  void addFeedback(const std::string& query, const std::vector<float>& embedding, int64_t itemID, int64_t signal);
  // The same for each listed item the catalog holds, all in one transaction;
  // ids it lacks are skipped.
  void addFeedback(const std::string& query, const std::vector<float>& embedding, const std::vector<int64_t>& itemIDs,
                   int64_t signal);
  // Every row, those of items in the trash too.
  std::vector<Feedback> allFeedback();
  void clearFeedback();

 private:
  // Every collection's id, name, parent and sort, without counts or covers:
  // what the collection writes check.
  std::vector<Collection> collectionTree();

  Catalog& catalog_;
};

}  // namespace quorvin

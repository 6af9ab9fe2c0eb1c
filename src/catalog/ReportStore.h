#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

class Catalog;

// Sorted listings and the reports over the live items: places, years,
// duplicates, events and media without a copy elsewhere. A view of its
// catalog, reached as catalog.reports(); any thread.
// Lock: none of its own; the reads run on the catalog's read-only
// connections (on the writing one inside a transaction).
class ReportStore : public CatalogRecords {
 public:
  explicit ReportStore(Catalog& catalog) : catalog_(catalog) {}
  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  // Live items in the given order; without a kind, never files of kind other.
  // An empty id set gives an empty list.
  std::vector<Item> newestItems(const std::optional<Kind>& kind, int64_t limit,
                                const std::optional<std::string>& source,
                                const std::optional<std::unordered_set<int64_t>>& ids, Order order);
  // Live items matching every word in path, recognised text or transcript;
  // those whose name holds every word first, then newest.
  std::vector<Item> itemsMatching(const std::vector<std::string>& words, const std::optional<Kind>& kind, int64_t limit,
                                  const std::optional<std::string>& source,
                                  const std::optional<std::unordered_set<int64_t>>& ids);
  std::vector<PlaceCount> placeCounts();
  // Live photos and videos per local year of their mtime, newest year first.
  std::vector<YearCount> yearCounts();
  // Duplicate groups, most bytes to free first.
  std::vector<DuplicateGroup> duplicateGroups(int64_t limit);
  DuplicateTotals duplicateTotals();
  // Groups by local day and place of at least minItems items, newest day first.
  std::vector<Event> events(int64_t minItems, int64_t limit);
  // Per volume, the live local hashed media without a copy on another volume.
  std::vector<UnbackedVolume> unbacked();
  // Their ids, on every volume for "all".
  std::unordered_set<int64_t> unbackedIDs(const std::string& volume);

 private:
  Catalog& catalog_;
};

}  // namespace quorvin

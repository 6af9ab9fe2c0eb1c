// Sorted listings, the word search over paths and texts, and the reports; the
// texts of the listing orders.
#include "catalog/ReportStore.h"

#include <charconv>

#include "catalog/Catalog.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;

// The column holds a content hash: neither hash marker.
std::string hashed(const std::string& column) {
  // Pastes the column name into the SQL as it is, so it must come from code and carry the alias
  // the query uses, such as i.chash. A NULL column fails the condition too, because comparing NULL
  // with <> does not yield true.
  return column + " <> " + Catalog::sqlText(Catalog::kHashMarkers.pending) + " AND " + column + " <> " +
         Catalog::sqlText(Catalog::kHashMarkers.none);
}

// Live, local, hashed photos and videos with no live copy on another volume
// (by hash, or a remote copy with the same name and size). Each of the two
// lookups is a pair of seeks into a partial index of live rows, on either
// side of the item's own volume, so copies on the same volume cost nothing.
const std::string kUnbacked = "    i.gone_at IS NULL AND i.kind <> 'other' AND i.remote = '' AND " + hashed("i.chash") +
                              "\n"
                              "    AND NOT EXISTS (SELECT 1 FROM items j WHERE j.chash = i.chash AND j.gone_at IS NULL"
                              " AND j.volume_uuid < i.volume_uuid)\n"
                              "    AND NOT EXISTS (SELECT 1 FROM items j WHERE j.chash = i.chash AND j.gone_at IS NULL"
                              " AND j.volume_uuid > i.volume_uuid)\n"
                              "    AND NOT EXISTS (SELECT 1 FROM items j WHERE j.remote <> '' AND j.gone_at IS NULL"
                              " AND j.name = i.name AND j.size = i.size AND j.volume_uuid < i.volume_uuid)\n"
                              "    AND NOT EXISTS (SELECT 1 FROM items j WHERE j.remote <> '' AND j.gone_at IS NULL"
                              " AND j.name = i.name AND j.size = i.size AND j.volume_uuid > i.volume_uuid)";

// No kind: never files of kind other.
void appendKind(std::string& sql, std::vector<Catalog::Value>& values, const std::optional<Catalog::Kind>& kind) {
  // Appends to a WHERE clause that already has a condition. The value is added together with its
  // placeholder, since values are matched to question marks by position. Passing Kind::other does
  // list files of that kind.
  if (!kind) {
    sql += " AND kind <> 'other'";
  } else {
    sql += " AND kind=?";
    values.emplace_back(Catalog::rawValue(*kind));
  }
}

// Reads the text that group_concat builds: "4,17" gives 4 and 17. Empty text gives an empty list.
std::vector<int64_t> splitIDs(const std::string& text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    int64_t id = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + comma;
    auto [end, error] = std::from_chars(first, last, id);
    // A field counts only when the number uses all of it and fits 64 bits; an empty field, "12x"
    // or an overflowing number is skipped without an error.
    if (first != last && error == std::errc() && end == last) ids.push_back(id);
    start = comma + 1;
  }
  return ids;
}

}  // namespace

namespace {

// Ties each order to its outside name and its SQL, so that parsing, printing and sorting read one
// table and can't drift apart.
struct OrderText {
  Catalog::Order order;
  const char* raw;
  const char* sortTerm;
};
// A new order needs a row here; without one, orderText falls back to the first row, and it would
// sort and print as "new". The terms use bare column names, so they suit queries that read items
// without an alias. NOCASE folds A-Z only.
constexpr OrderText kOrders[] = {
    {Catalog::Order::new_, "new", "mtime DESC"},
    {Catalog::Order::old, "old", "mtime ASC"},
    {Catalog::Order::big, "big", "size DESC"},
    {Catalog::Order::name, "name", "name COLLATE NOCASE ASC"},
};

const OrderText& orderText(Catalog::Order order) {
  for (const OrderText& o : kOrders) {
    if (o.order == order) return o;
  }
  return kOrders[0];
}

// A sort column can't be passed as a bound value, so this text is pasted into the query; it comes
// from kOrders and not from the caller's input.
std::string sortTerm(Catalog::Order order) { return orderText(order).sortTerm; }

}  // namespace

// The match is exact, case included: "big" gives Order::big, "Big" gives nothing. It is defined
// here because kOrders is private to these sources.
std::optional<CatalogRecords::Order> CatalogRecords::orderFromRawValue(std::string_view raw) {
  for (const OrderText& o : kOrders) {
    if (raw == o.raw) return o.order;
  }
  return std::nullopt;
}

std::string CatalogRecords::rawValue(Order order) { return orderText(order).raw; }

// The limit applies after sorting, so the order also decides which items are returned: Order::old
// gives the oldest ones, not the newest ones turned round.
std::vector<Catalog::Item> ReportStore::newestItems(const std::optional<Kind>& kind, int64_t limit,
                                                    const std::optional<std::string>& source,
                                                    const std::optional<std::unordered_set<int64_t>>& ids,
                                                    Order order) {
  // An absent set means no restriction, while an empty one means no item can match, so the query
  // is not run.
  if (ids && ids->empty()) return {};
  std::string sql = Catalog::selectItems(" WHERE gone_at IS NULL");
  std::vector<Value> values;
  // An empty source name counts as no source filter.
  if (source && !source->empty()) {
    sql += " AND source=?";
    values.emplace_back(*source);
  }
  appendKind(sql, values, kind);
  if (ids) Catalog::appendIDs(sql, values, *ids);
  // Added last because its question mark ends the statement; a filter added after this point would
  // shift the bindings.
  values.emplace_back(limit);
  return catalog_.query(Catalog::kSnapshot, sql + " ORDER BY " + sortTerm(order) + " LIMIT ?", values,
                        Catalog::mapItem);
}

// Counts files of every kind, those of kind other included, unlike yearCounts below.
std::vector<Catalog::PlaceCount> ReportStore::placeCounts() {
  return catalog_.query(
      Catalog::kSnapshot,
      "SELECT place, COUNT(*) FROM items WHERE place <> '' AND gone_at IS NULL GROUP BY place ORDER BY COUNT(*) DESC",
      {}, [](const Row& row) {
        return PlaceCount{row.text(0), row.integer(1)};
      });
}

// strftime yields text, so the cast makes the year a number for grouping and sorting. Years are in
// local time: a file of 23:30 UTC on 31 December counts for the next year where the clock is an
// hour ahead.
std::vector<Catalog::YearCount> ReportStore::yearCounts() {
  return catalog_.query(
      Catalog::kSnapshot,
      "SELECT CAST(strftime('%Y', mtime, 'unixepoch', 'localtime') AS INTEGER) y, COUNT(*) FROM items WHERE "
      "mtime > 0 AND gone_at IS NULL AND kind <> 'other' GROUP BY y ORDER BY y DESC",
      {}, [](const Row& row) {
        return YearCount{row.integer(0), row.integer(1)};
      });
}

// Sorted by the bytes the extra copies take: three copies of 10 MB (20 MB extra) come before two
// copies of 15 MB (15 MB extra). The ids of a group are in no set order.
std::vector<Catalog::DuplicateGroup> ReportStore::duplicateGroups(int64_t limit) {
  return catalog_.query(Catalog::kSnapshot,
                        "    SELECT chash, COUNT(*), MAX(size), group_concat(id) FROM items\n"
                        "    WHERE gone_at IS NULL AND remote = '' AND " +
                            hashed("chash") +
                            " AND kind <> 'other'\n"
                            "    GROUP BY chash HAVING COUNT(*) > 1 ORDER BY MAX(size) * (COUNT(*) - 1) DESC LIMIT ?",
                        {limit}, [](const Row& row) {
                          return DuplicateGroup{row.text(0), row.integer(1), row.integer(2), splitIDs(row.text(3))};
                        });
}

// Uses the same conditions as duplicateGroups but no limit, so it also counts groups which that
// listing cuts off; change the two together. Three copies of 10 MB and two of 15 MB give 2 groups,
// 3 extra copies and 35 MB. The sums are NULL without groups, hence COALESCE.
Catalog::DuplicateTotals ReportStore::duplicateTotals() {
  auto totals = catalog_.query(Catalog::kSnapshot,
                               "    SELECT COUNT(*), COALESCE(SUM(n - 1), 0), COALESCE(SUM(sz * (n - 1)), 0) FROM (\n"
                               "      SELECT COUNT(*) AS n, MAX(size) AS sz FROM items\n"
                               "      WHERE gone_at IS NULL AND remote = '' AND " +
                                   hashed("chash") +
                                   " AND kind <> 'other'\n"
                                   "      GROUP BY chash HAVING COUNT(*) > 1)",
                               {}, [](const Row& row) {
                                 return DuplicateTotals{row.integer(0), row.integer(1), row.integer(2)};
                               });
  return totals.empty() ? DuplicateTotals{} : totals.front();
}

// One event per local day and place: two places on one day give two events, and a stay past
// midnight is split. The item id is the largest in the group, which need not be the item with the
// latest mtime.
std::vector<Catalog::Event> ReportStore::events(int64_t minItems, int64_t limit) {
  return catalog_.query(
      Catalog::kSnapshot,
      "    SELECT date(mtime, 'unixepoch', 'localtime') AS d, place, COUNT(*), MAX(id), MIN(mtime), MAX(mtime) "
      "FROM items\n"
      "    WHERE gone_at IS NULL AND kind <> 'other' AND place <> ''\n"
      "    GROUP BY d, place HAVING COUNT(*) >= ? ORDER BY d DESC LIMIT ?",
      {minItems, limit}, [](const Row& row) {
        return Event{row.text(0), row.text(1), row.integer(2), row.integer(3), row.real(4), row.real(5)};
      });
}

// kUnbacked names its columns through the alias i, so the outer query has to use it. A volume
// without such items has no entry.
std::vector<Catalog::UnbackedVolume> ReportStore::unbacked() {
  return catalog_.query(Catalog::kSnapshot,
                        "SELECT i.volume_uuid, COUNT(*), COALESCE(SUM(i.size), 0) FROM items i WHERE " + kUnbacked +
                            " GROUP BY i.volume_uuid",
                        {}, [](const Row& row) {
                          return UnbackedVolume{row.text(0), row.integer(1), row.integer(2)};
                        });
}

// The word "all" stands for every volume; other text is compared with volume_uuid. It shares
// kUnbacked with unbacked, so the ids belong to the items counted there.
std::unordered_set<int64_t> ReportStore::unbackedIDs(const std::string& volume) {
  std::unordered_set<int64_t> ids;
  auto add = [&](const Row& row) { ids.insert(row.integer(0)); };
  if (volume == "all") {
    catalog_.each(Catalog::kSnapshot, "SELECT i.id FROM items i WHERE " + kUnbacked, {}, add);
  } else {
    catalog_.each(Catalog::kSnapshot, "SELECT i.id FROM items i WHERE i.volume_uuid = ? AND " + kUnbacked, {volume},
                  add);
  }
  return ids;
}

// Each word must be found in the path, the ocr text or the speech text, but different words may be
// found in different ones.
std::vector<Catalog::Item> ReportStore::itemsMatching(const std::vector<std::string>& words,
                                                      const std::optional<Kind>& kind, int64_t limit,
                                                      const std::optional<std::string>& source,
                                                      const std::optional<std::unordered_set<int64_t>>& ids) {
  std::string sql = Catalog::selectItems(" WHERE gone_at IS NULL");
  std::vector<Value> values;
  if (source && !source->empty()) {
    sql += " AND source=?";
    values.emplace_back(*source);
  }
  std::vector<std::string> lowered;
  for (const std::string& word : words) {
    std::string w = lowercased(word);
    // The path matches anywhere, the texts only at the start of a word: "cat" finds the path
    // "vacation/1.jpg", but in a text "category" and not "vacation". The blank put in front lets
    // the first word of a text match as well.
    sql += " AND (lower(rel_path) LIKE ? OR ' ' || ocr || ' ' LIKE ? OR ' ' || speech || ' ' LIKE ?)";
    values.emplace_back("%" + w + "%");
    values.emplace_back("% " + w + "%");
    values.emplace_back("% " + w + "%");
    lowered.push_back(std::move(w));
  }
  appendKind(sql, values, kind);
  if (ids) {
    // Returns before any query, as an empty set can match nothing.
    if (ids->empty()) return {};
    Catalog::appendIDs(sql, values, *ids);
  }
  if (lowered.empty()) {
    sql += " ORDER BY mtime DESC LIMIT ?";
  } else {
    // The bracket is 1 when the file name holds all the words and 0 otherwise, so such items come
    // first even when older: for "beach", beach.jpg precedes a newer beach/img1.jpg. These values
    // follow those of the filters because ORDER BY stands after them in the statement.
    sql += " ORDER BY (";
    for (size_t i = 0; i < lowered.size(); ++i) {
      sql += i == 0 ? "lower(name) LIKE ?" : " AND lower(name) LIKE ?";
      values.emplace_back("%" + lowered[i] + "%");
    }
    sql += ") DESC, mtime DESC LIMIT ?";
  }
  values.emplace_back(limit);
  return catalog_.query(Catalog::kSnapshot, sql, values, Catalog::mapItem);
}

}  // namespace quorvin

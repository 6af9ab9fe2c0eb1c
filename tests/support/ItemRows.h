// Rows of items as tests and benchmarks write them: every column of the
// table, each with the value the schema gives a column an insert leaves out,
// written through the catalog's own statements (so its kept answers see the
// write) or in bulk over a bare connection. Header only, without the test
// framework.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "support/CatalogAccess.h"

namespace quorvin::test {

// One row of items, its fields in the table's column order.
struct ItemFields {
  std::optional<int64_t> id = std::nullopt;  // absent: the next id
  std::string volume = "vol";
  std::string path = "";
  std::optional<std::string> name = std::nullopt;  // absent: the last component of the path
  std::string kind = "photo";
  double mtime = 0;
  int64_t size = 0;
  double indexedAt = 0;
  std::string ocr = "";
  double duration = Catalog::kDurationMarkers.pending;
  std::string speech = std::string(Catalog::kSpeechMarkers.pending);
  std::string device = "";
  std::string source = std::string(Catalog::kSourceMarkers.pending);
  std::string gps = std::string(Catalog::kGPSMarkers.pending);
  std::string place = "";
  std::optional<double> trashedAt = std::nullopt;  // present: in the trash since then
  std::string remote = "";
  std::string chash = std::string(Catalog::kHashMarkers.pending);
};

// The insert of one ItemFields; its values in the order forEachValue gives them.
inline const char* const kInsertItemFields =
    "INSERT INTO items(id, volume_uuid, rel_path, name, kind, mtime, size, indexed_at, ocr, duration, speech, device, "
    "source, gps, place, gone_at, remote, chash) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Hands each value of the row to `visit`, in the order of kInsertItemFields,
// then returns what `then` returns; the values stay valid until it has.
template <class Visit, class Then>
auto forEachValue(const ItemFields& item, Visit&& visit, Then&& then) {
  const std::string lastComponent = item.name ? std::string() : item.path.substr(item.path.find_last_of('/') + 1);
  visit(item.id);
  visit(item.volume);
  visit(item.path);
  visit(item.name ? *item.name : lastComponent);
  visit(item.kind);
  visit(item.mtime);
  visit(item.size);
  visit(item.indexedAt);
  visit(item.ocr);
  visit(item.duration);
  visit(item.speech);
  visit(item.device);
  visit(item.source);
  visit(item.gps);
  visit(item.place);
  visit(item.trashedAt);
  visit(item.remote);
  visit(item.chash);
  return then();
}

inline Catalog::Value valueOf(const std::string& v) { return Catalog::Value(v); }
inline Catalog::Value valueOf(double v) { return Catalog::Value(v); }
inline Catalog::Value valueOf(int64_t v) { return Catalog::Value(v); }
template <class T>
Catalog::Value valueOf(const std::optional<T>& v) {
  return v ? valueOf(*v) : Catalog::Value();
}

// Writes the row through the catalog; returns its id.
inline int64_t addItemRow(Catalog& c, const ItemFields& item) {
  std::vector<Catalog::Value> values;
  return forEachValue(
      item, [&](const auto& v) { values.push_back(valueOf(v)); },
      [&] {
        std::lock_guard<std::recursive_mutex> lock(CatalogTestAccess::lock(c));
        CatalogTestAccess::run(c, kInsertItemFields, values);
        return CatalogTestAccess::lastInsertRowID(c);
      });
}

// The rows, in one transaction of the catalog; their ids in order.
inline std::vector<int64_t> addItemRows(Catalog& c, const std::vector<ItemFields>& items) {
  std::vector<int64_t> ids;
  CatalogTestAccess::transaction(c, [&] {
    for (const ItemFields& item : items) ids.push_back(addItemRow(c, item));
  });
  return ids;
}

// Writes rows over a bare connection with one prepared statement, for fills
// of many rows; the caller holds the transaction. Throws std::runtime_error
// with SQLite's message.
class ItemWriter {
 public:
  explicit ItemWriter(sqlite3* db) : db_(db) {
    if (sqlite3_prepare_v2(db_, kInsertItemFields, -1, &statement_, nullptr) != SQLITE_OK) fail();
  }
  ~ItemWriter() { sqlite3_finalize(statement_); }
  ItemWriter(const ItemWriter&) = delete;
  ItemWriter& operator=(const ItemWriter&) = delete;

  // Returns the row's id.
  int64_t add(const ItemFields& item) {
    int index = 0;
    return forEachValue(
        item, [&](const auto& v) { bind(++index, v); },
        [&] {
          const int rc = sqlite3_step(statement_);
          sqlite3_reset(statement_);
          if (rc != SQLITE_DONE) fail();
          return sqlite3_last_insert_rowid(db_);
        });
  }

 private:
  // The texts stay in place until the step is done.
  void bind(int index, const std::string& v) {
    sqlite3_bind_text(statement_, index, v.c_str(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void bind(int index, double v) { sqlite3_bind_double(statement_, index, v); }
  void bind(int index, int64_t v) { sqlite3_bind_int64(statement_, index, v); }
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v) {
      bind(index, *v);
    } else {
      sqlite3_bind_null(statement_, index);
    }
  }
  [[noreturn]] void fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace quorvin::test

namespace quorvin {

inline int64_t CatalogTestAccess::addItem(Catalog& c, const std::string& path, double mtime,
                                          std::optional<double> trashedAt, const std::string& remote,
                                          const std::string& volume) {
  c.run("INSERT OR IGNORE INTO volumes(uuid, name, last_seen) VALUES(?, ?, 0)", {volume, volume});
  return test::addItemRow(
      c, {.volume = volume, .path = path, .mtime = mtime, .size = 1, .trashedAt = trashedAt, .remote = remote});
}

}  // namespace quorvin

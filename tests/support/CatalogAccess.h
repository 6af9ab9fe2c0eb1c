// Reaches the catalog's connection and private primitives for the tests, with
// raw rows for the operations under test to read. Header only, without the
// test framework.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/Catalog.h"

namespace quorvin {

struct CatalogTestAccess {
  using Value = Catalog::Value;
  using Row = Catalog::Row;

  static sqlite3* db(Catalog& c) { return c.db_.get(); }
  // The catalog's own authorizer, which notes what each prepared statement writes.
  static int authorize(Catalog& c, int action, const char* a, const char* b, const char* d, const char* e) {
    return Catalog::authorize(&c, action, a, b, d, e);
  }
  static void restoreAuthorizer(Catalog& c) { sqlite3_set_authorizer(c.db_.get(), &Catalog::authorize, &c); }
  static void exec(Catalog& c, const std::string& sql) { c.exec(sql); }
  static void run(Catalog& c, const std::string& sql, const std::vector<Value>& values = {}) { c.run(sql, values); }
  template <class Mapper>
  static auto query(Catalog& c, const std::string& sql, const std::vector<Value>& values, Mapper mapper) {
    return c.query(sql, values, mapper);
  }
  static int64_t count(Catalog& c, const std::string& sql, const std::vector<Value>& values = {}) {
    return c.query(sql, values, [](const Row& r) { return r.integer(0); }).at(0);
  }
  template <class Body>
  static void transaction(Catalog& c, Body body) {
    c.transaction(body);
  }
  static int64_t lastInsertRowID(Catalog& c) { return c.lastInsertRowID(); }
  static std::recursive_mutex& lock(Catalog& c) { return c.tx_.native(); }
  static Catalog::Item mapItem(const Row& r) { return Catalog::mapItem(r); }
  static Catalog::Volume mapVolume(const Row& r) { return Catalog::mapVolume(r); }
  static Catalog::Frame mapFrame(const Row& r) { return Catalog::mapFrame(r); }

  // Inserts a photo item (and its volume when new) and returns the item id;
  // goneAt puts it in the trash, a non-empty remote key makes it remote.
  static int64_t addItem(Catalog& c, const std::string& path, double mtime = 0,
                         std::optional<double> goneAt = std::nullopt, const std::string& remote = "",
                         const std::string& volume = "vol") {
    c.run("INSERT OR IGNORE INTO volumes(uuid, name, last_seen) VALUES(?, ?, 0)", {volume, volume});
    RecursiveMutexLock lock(c.tx_);
    c.run(
        "INSERT INTO items(volume_uuid, rel_path, name, kind, mtime, size, indexed_at, gone_at, remote) "
        "VALUES(?, ?, ?, 'photo', ?, 1, 0, ?, ?)",
        {volume, path, path.substr(path.find_last_of('/') + 1), mtime, goneAt ? Value(*goneAt) : Value(), remote});
    return c.lastInsertRowID();
  }

  // Moves an item to the trash (true) or takes it out again (false).
  static void setGone(Catalog& c, int64_t id, bool gone) {
    c.run("UPDATE items SET gone_at=? WHERE id=?", {gone ? Value(1.0) : Value(), id});
  }
  static void deleteItem(Catalog& c, int64_t id) { c.run("DELETE FROM items WHERE id=?", {id}); }

  // The ids of the person's faces, in order.
  static std::vector<int64_t> facesOf(Catalog& c, int64_t person) {
    return c.query("SELECT id FROM faces WHERE person_id=? ORDER BY id", {person},
                   [](const Row& r) { return r.integer(0); });
  }
};

namespace test {

// Creates the temporary trigger `name`: SQLite refuses the event's statements
// on the table while `when` holds, with "refused by test".
inline void addRefusingTrigger(Catalog& c, const std::string& name, const std::string& event, const std::string& table,
                               const std::string& when) {
  CatalogTestAccess::exec(c, "CREATE TEMP TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + when +
                                 " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
}

}  // namespace test

}  // namespace quorvin

// A real catalog file in a temporary folder, with helpers that write rows the
// operations under test read, and a log of the statements SQLite runs.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "support/CatalogAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace test {

using A = CatalogTestAccess;

// Records every statement the catalog's connections run (once each, when it
// ends, also when it fails), with its bound values filled in, while it lives.
// The statements of one call at a time: the log itself takes no lock.
class StatementLog {
 public:
  explicit StatementLog(Catalog& c) : connections_(A::readers(c)) {
    connections_.push_back(A::db(c));
    for (sqlite3* db : connections_) sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &onStatement, this);
  }
  ~StatementLog() {
    for (sqlite3* db : connections_) sqlite3_trace_v2(db, 0, nullptr, nullptr);
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  const std::vector<std::string>& statements() const { return statements_; }
  // The statements that begin with `prefix`.
  std::vector<std::string> startingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& s : statements_) {
      if (s.rfind(prefix, 0) == 0) found.push_back(s);
    }
    return found;
  }

 private:
  static int onStatement(unsigned, void* self, void* statement, void*) {
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<StatementLog*>(self)->statements_.emplace_back(expanded ? expanded : "");
    sqlite3_free(expanded);
    return 0;
  }

  std::vector<sqlite3*> connections_;
  std::vector<std::string> statements_;
};

// Columns of one test item; what upsertItem does not write is set afterwards.
struct ItemRow {
  std::string path = "/a.jpg";
  Catalog::Kind kind = Catalog::Kind::photo;
  std::string volume = "v1";
  double mtime = 1'700'000'000;
  int64_t size = 100;
  std::string chash = "";
  double duration = 0;
  std::string source = "?";
  std::string ocr = "";
  std::string speech = "";
  std::string gps = "?";
  std::string place = "";
  std::string remote = "";
  bool gone = false;
  std::string device = "";
};

// Local time seven hours east of UTC, with no daylight saving.
inline void useZonePlus7() {
  setenv("TZ", "WIB-7", 1);
  tzset();
}

// Runs sql on a connection of its own to the file, as another process would.
inline void writeByOther(const std::string& file, const std::string& sql) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(other);
}

inline std::vector<std::string> pathsOf(const std::vector<Catalog::Item>& items) {
  std::vector<std::string> paths;
  for (const auto& item : items) paths.push_back(item.relativePath);
  return paths;
}

class CatalogFixture : public ::testing::Test {
 protected:
  CatalogFixture() { addVolume("v1"); }

  void addVolume(const std::string& uuid) { catalog.trash().upsertVolume(uuid, uuid, "/mnt/" + uuid); }

  int64_t add(const ItemRow& s) {
    int64_t id = catalog.items().upsertItem({.volumeUUID = s.volume,
                                             .relativePath = s.path,
                                             .kind = s.kind,
                                             .mtime = s.mtime,
                                             .size = s.size,
                                             .ocr = s.ocr,
                                             .contentHash = s.chash,
                                             .duration = s.duration,
                                             .device = s.device,
                                             .source = s.source});
    A::run(catalog, "UPDATE items SET speech=?, gps=?, place=?, remote=?, gone_at=? WHERE id=?",
           {s.speech, s.gps, s.place, s.remote, s.gone ? Catalog::Value(1'700'000'500.0) : Catalog::Value(), id});
    return id;
  }

  // n bare items "/bulk<i>" of the given kind in one transaction; their ids in order.
  std::vector<int64_t> addMany(int n, const std::string& kind = "photo") {
    std::vector<ItemFields> rows;
    for (int i = 1; i <= n; ++i) {
      rows.push_back(
          {.volume = "v1", .path = "/bulk" + std::to_string(i), .kind = kind, .mtime = double(i), .size = i});
    }
    addItemRows(catalog, rows);
    return A::query(catalog, "SELECT id FROM items WHERE rel_path LIKE '/bulk%' ORDER BY id", {},
                    [](const A::Row& r) { return r.integer(0); });
  }

  // The first column of every row of `sql`, as texts.
  std::vector<std::string> texts(const std::string& sql, const std::vector<Catalog::Value>& values = {}) {
    return A::query(catalog, sql, values, [](const A::Row& r) { return r.text(0); });
  }
  int64_t number(const std::string& sql, const std::vector<Catalog::Value>& values = {}) {
    return A::query(catalog, sql, values, [](const A::Row& r) { return r.integer(0); }).at(0);
  }
  double real(const std::string& sql, const std::vector<Catalog::Value>& values = {}) {
    return A::query(catalog, sql, values, [](const A::Row& r) { return r.real(0); }).at(0);
  }
  // Makes every statement that changes a row of `table` matching `when` fail
  // with "step: refused by test"; returns the trigger's name.
  std::string failOn(const std::string& event, const std::string& table, const std::string& when) {
    std::string name = "fail_" + std::to_string(++triggers_);
    addRefusingTrigger(catalog, name, event, table, when);
    return name;
  }

  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Catalog::CatalogError& e) {
      return e.what();
    }
    return "<no error>";
  }

  template <class T>
  static std::vector<T> sorted(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir dir;
  Catalog catalog{dir / "data" / "catalog.sqlite"};

 private:
  int triggers_ = 0;
};

}  // namespace test
}  // namespace quorvin

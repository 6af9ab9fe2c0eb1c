// Watches the statements a catalog prepares through SQLite's authorizer: a
// decision sees each action with its table and may refuse it, and a refused
// statement fails as it is prepared ("prepare: not authorized"). Header
// only, without the test framework. The catalog's own authorizer still runs
// for what the decision lets through, and is back in place afterwards.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "support/CatalogAccess.h"

namespace quorvin::test {

class CatalogAuthorizer {
 public:
  // True refuses the action (SQLITE_INSERT, SQLITE_DELETE, ...) on the table
  // ("" when SQLite names none). Called on the thread that prepares.
  using Decide = std::function<bool(int action, const std::string& table)>;

  CatalogAuthorizer(Catalog& catalog, Decide decide) : catalog_(catalog), decide_(std::move(decide)) {
    std::lock_guard<std::recursive_mutex> lock(CatalogTestAccess::lock(catalog_));
    sqlite3_set_authorizer(CatalogTestAccess::db(catalog_), &CatalogAuthorizer::call, this);
  }
  ~CatalogAuthorizer() {
    std::lock_guard<std::recursive_mutex> lock(CatalogTestAccess::lock(catalog_));
    CatalogTestAccess::restoreAuthorizer(catalog_);
  }
  CatalogAuthorizer(const CatalogAuthorizer&) = delete;
  CatalogAuthorizer& operator=(const CatalogAuthorizer&) = delete;

  // Refuses that one action on that one table.
  static Decide refusing(int action, std::string table) {
    return [action, table = std::move(table)](int a, const std::string& t) { return a == action && t == table; };
  }

 private:
  // The decision, then the catalog's own authorizer, which it stands in for.
  static int call(void* self, int action, const char* table, const char* b, const char* d, const char* e) {
    auto* authorizer = static_cast<CatalogAuthorizer*>(self);
    if (authorizer->decide_(action, table ? table : "")) return SQLITE_DENY;
    return CatalogTestAccess::authorize(authorizer->catalog_, action, table, b, d, e);
  }

  Catalog& catalog_;
  Decide decide_;
};

}  // namespace quorvin::test

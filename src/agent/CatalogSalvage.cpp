#include "agent/CatalogSalvage.h"

#include <sqlite3.h>

#include <limits>
#include <map>
#include <set>

#include "agent/SQLiteHandles.h"
#include "catalog/Catalog.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

using sqlite::Connection;
using sqlite::kBusyWaitMs;
using sqlite::prepare;
using sqlite::quoted;
using sqlite::Statement;
using sqlite::withSuffix;
// Unreadable spots met one after another in a table before the rest of it
// is given up; the distance passed over doubles each time.
constexpr int kMaxSkips = 62;
// Rounds of dropping rows whose parent is gone: items, then their frames...
constexpr int kOrphanRounds = 8;

std::optional<Connection> openFile(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), kBusyWaitMs);
  return db;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The first column of every row, as text; absent when the query fails.
std::optional<std::vector<std::string>> texts(sqlite3* db, const std::string& sql, const std::string& parameter = {}) {
  Statement statement = prepare(db, sql);
  if (!statement) return std::nullopt;
  if (!parameter.empty()) sqlite3_bind_text(statement.get(), 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement.get(), 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  return rows;
}

std::optional<std::vector<std::string>> columnsOf(sqlite3* db, const std::string& table) {
  return texts(db, "SELECT name FROM pragma_table_info(?1)", table);
}

// Copies the readable rows of the columns from one table to the same table
// of the new file; how many were inserted, absent when a write failed.
std::optional<int64_t> copyTable(sqlite3* from, sqlite3* to, const std::string& table,
                                 const std::vector<std::string>& columns) {
  std::string list, placeholders;
  for (const auto& column : columns) {
    if (!list.empty()) list += ',';
    list += quoted(column);
    placeholders += placeholders.empty() ? "?" : ",?";
  }
  Statement insert =
      prepare(to, "INSERT OR IGNORE INTO " + quoted(table) + "(" + list + ") VALUES(" + placeholders + ")");
  if (!insert) return std::nullopt;
  // A scan of the table itself, never of an index that may be the damaged part.
  Statement select = prepare(
      from, "SELECT rowid," + list + " FROM " + quoted(table) + " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid");
  if (!select) return 0;

  const int count = static_cast<int>(columns.size());
  int64_t copied = 0;
  std::optional<int64_t> last;  // the last rowid read
  int64_t next = std::numeric_limits<int64_t>::min();
  int64_t skip = 1;
  for (int skips = 0;;) {
    sqlite3_reset(select.get());
    sqlite3_bind_int64(select.get(), 1, next);
    int rc;
    bool read = false;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
      read = true;
      last = sqlite3_column_int64(select.get(), 0);
      for (int i = 0; i < count; ++i)
        sqlite3_bind_value(insert.get(), i + 1, sqlite3_column_value(select.get(), i + 1));
      int written = sqlite3_step(insert.get());
      sqlite3_reset(insert.get());
      if (written != SQLITE_DONE) return std::nullopt;
      copied += sqlite3_changes(to);
      if (*last == std::numeric_limits<int64_t>::max()) return copied;
    }
    if (rc == SQLITE_DONE) return copied;
    // A page that cannot be read: go on past it, further each time in a row.
    if (read) {
      skips = 0;
      skip = 1;
    }
    if (++skips > kMaxSkips) return copied;
    const int64_t base = last.value_or(0);
    if (base > std::numeric_limits<int64_t>::max() - skip) return copied;
    next = base + skip;
    skip *= 2;
  }
}

// Raises the new file's id counters to where the damaged file had them, so
// no id of a lost row (a thumbnail's or face crop's name) is given again.
bool carryCounters(sqlite3* from, sqlite3* to, const std::set<std::string>& tables) {
  Statement read = prepare(from, "SELECT name, seq FROM sqlite_sequence");
  Statement raise = prepare(to, "UPDATE sqlite_sequence SET seq=?2 WHERE name=?1 AND seq<?2");
  Statement add = prepare(to,
                          "INSERT INTO sqlite_sequence(name,seq) SELECT ?1,?2 WHERE NOT EXISTS "
                          "(SELECT 1 FROM sqlite_sequence WHERE name=?1)");
  if (!raise || !add) return false;
  if (!read) return true;  // not readable: the counters follow the rows carried over
  while (sqlite3_step(read.get()) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(read.get(), 0);
    if (!name || tables.count(reinterpret_cast<const char*>(name)) == 0) continue;
    for (sqlite3_stmt* write : {raise.get(), add.get()}) {
      sqlite3_bind_value(write, 1, sqlite3_column_value(read.get(), 0));
      sqlite3_bind_int64(write, 2, sqlite3_column_int64(read.get(), 1));
      int rc = sqlite3_step(write);
      sqlite3_reset(write);
      if (rc != SQLITE_DONE) return false;
    }
  }
  return true;
}

// Deletes the rows whose parent row was not carried over, and the rows
// hanging on those; per table, how many. Absent when a write failed.
std::optional<std::map<std::string, int64_t>> dropOrphans(sqlite3* db) {
  // Items keep a volume row of their own when theirs was lost: they hold the user's tags and names.
  if (!exec(db,
            "INSERT OR IGNORE INTO volumes(uuid,name,mount_path,last_seen) SELECT DISTINCT volume_uuid, volume_uuid, "
            "NULL, 0 FROM items WHERE volume_uuid NOT IN (SELECT uuid FROM volumes)"))
    return std::nullopt;
  std::map<std::string, int64_t> dropped;
  for (int round = 0; round < kOrphanRounds; ++round) {
    std::vector<std::pair<std::string, int64_t>> orphans;
    Statement check = prepare(db, "PRAGMA foreign_key_check");
    if (!check) return std::nullopt;
    while (sqlite3_step(check.get()) == SQLITE_ROW) {
      const unsigned char* table = sqlite3_column_text(check.get(), 0);
      if (table && sqlite3_column_type(check.get(), 1) != SQLITE_NULL)
        orphans.emplace_back(reinterpret_cast<const char*>(table), sqlite3_column_int64(check.get(), 1));
    }
    if (orphans.empty()) break;
    for (const auto& [table, rowid] : orphans) {
      Statement remove = prepare(db, "DELETE FROM " + quoted(table) + " WHERE rowid=?1");
      if (!remove) return std::nullopt;
      sqlite3_bind_int64(remove.get(), 1, rowid);
      if (sqlite3_step(remove.get()) != SQLITE_DONE) return std::nullopt;
      dropped[table] += sqlite3_changes(db);
    }
  }
  return dropped;
}

// Fills the new file, already holding the schema, from the damaged one.
std::optional<SalvagedRows> fill(sqlite3* from, sqlite3* to) {
  std::optional<std::vector<std::string>> tables =
      texts(to, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%' ORDER BY rowid");
  if (!tables || !exec(to, "BEGIN")) return std::nullopt;
  SalvagedRows rows;
  for (const std::string& table : *tables) {
    std::optional<std::vector<std::string>> wanted = columnsOf(to, table);
    if (!wanted) return std::nullopt;
    // Only the columns this schema has and the damaged file has too.
    std::optional<std::vector<std::string>> had = columnsOf(from, table);
    if (!had) continue;
    const std::set<std::string> present(had->begin(), had->end());
    std::vector<std::string> common;
    for (const auto& column : *wanted) {
      if (present.count(column) > 0) common.push_back(column);
    }
    if (common.empty()) continue;
    std::optional<int64_t> copied = copyTable(from, to, table, common);
    if (!copied) return std::nullopt;
    rows.tables.emplace_back(table, *copied);
  }
  if (!carryCounters(from, to, std::set<std::string>(tables->begin(), tables->end()))) return std::nullopt;
  std::optional<std::map<std::string, int64_t>> dropped = dropOrphans(to);
  if (!dropped || !exec(to, "COMMIT")) return std::nullopt;
  for (auto& [table, count] : rows.tables) count -= (*dropped)[table];
  std::erase_if(rows.tables, [](const auto& entry) { return entry.second <= 0; });
  std::optional<std::vector<std::string>> check = texts(to, "PRAGMA quick_check");
  if (!check || check->size() != 1 || check->front() != "ok") return std::nullopt;
  return rows;
}

void removeFileSet(const fs::path& file) {
  for (const char* suffix : sqlite::kFileSet) {
    std::error_code ignored;
    fs::remove(withSuffix(file, suffix), ignored);
  }
}

}  // namespace

int64_t SalvagedRows::total() const {
  int64_t sum = 0;
  for (const auto& entry : tables) sum += entry.second;
  return sum;
}

std::string SalvagedRows::summary() const {
  std::string text;
  for (const auto& [table, count] : tables) text += (text.empty() ? "" : ", ") + table + " " + std::to_string(count);
  return text;
}

std::optional<SalvagedRows> salvageCatalog(const fs::path& damaged, const fs::path& target) {
  // Written beside the target and renamed over it once whole.
  const fs::path temp = withSuffix(target, ".salvage");
  removeFileSet(temp);
  try {
    Catalog schema(temp);
  } catch (const std::exception&) {
    // Nothing salvaged: the caller's line says the catalog starts empty.
    removeFileSet(temp);
    return std::nullopt;
  }
  std::optional<SalvagedRows> rows;
  {
    std::optional<Connection> from = openFile(damaged, SQLITE_OPEN_READONLY);
    std::optional<Connection> to = openFile(temp, SQLITE_OPEN_READWRITE);
    if (from && to) rows = fill(from->get(), to->get());
  }
  std::error_code ec;
  if (rows && rows->total() > 0) fs::rename(temp, target, ec);
  if (!rows || rows->total() == 0 || ec) {
    removeFileSet(temp);
    return std::nullopt;
  }
  removeFileSet(temp);
  return rows;
}

}  // namespace quorvin

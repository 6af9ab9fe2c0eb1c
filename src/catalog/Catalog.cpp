// Connection and statement primitives of the catalog, the hooks that keep its
// answers in step, and the helpers its stores share.
// The pre-update hook is part of the system library's interface.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "catalog/Catalog.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <string_view>

#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"
#include "platform/Checks.h"
#include "platform/Log.h"

namespace quorvin {

void Catalog::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

void Catalog::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Catalog::~Catalog() {
  RecursiveMutexLock lock(connectionLock_);
  statements_.clear();
}

namespace {

// SQLite's count of the memory it holds takes one lock of the process on
// every allocation, so the catalog's connections reading on several threads
// at once (the frame and text reads, the check) queued on it. Nothing here
// asks for the count; set before the first connection opens, and a refusal
// (SQLite already started) leaves the count on.
[[maybe_unused]] const bool kMemoryNotCounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

bool named(const char* text, const char* name) { return text != nullptr && std::strcmp(text, name) == 0; }

}  // namespace

void Catalog::installHooks() {
  sqlite3_set_authorizer(db_.get(), &Catalog::authorize, this);
  // SQLite runs the rollback hook inside a statement primitive, under connectionLock_.
  sqlite3_rollback_hook(
      db_.get(),
      [](void* self) {
        static_cast<Catalog*>(self)->connectionLock_.assertHeld();
        static_cast<Catalog*>(self)->dropKeptAnswers();
      },
      this);
  sqlite3_preupdate_hook(db_.get(), &Catalog::beforeRowChange, this);
}

void Catalog::beforeRowChange(void* self, sqlite3* db, int op, const char*, const char* table, long long key,
                              long long newKey) {
  auto* catalog = static_cast<Catalog*>(self);
  catalog->connectionLock_.assertHeld();  // SQLite calls it while a primitive steps, under connectionLock_
  if (named(table, "items")) {
    catalog->connectionLock_.assertHeld();  // SQLite calls it while a primitive steps, under connectionLock_
    catalog->countRowChange(db, op);
    catalog->changedItemRow(key);
    catalog->forgetKeptItem(key);
    if (op == SQLITE_UPDATE) {
      catalog->changedItemRow(newKey);
      catalog->forgetKeptItem(newKey);
    }
  } else if (named(table, "item_tags")) {
    // Column 0 is the item id, before and after the change.
    for (bool after : {false, true}) {
      if (after ? op == SQLITE_DELETE : op == SQLITE_INSERT) continue;
      sqlite3_value* value = nullptr;
      if ((after ? sqlite3_preupdate_new(db, 0, &value) : sqlite3_preupdate_old(db, 0, &value)) == SQLITE_OK &&
          value != nullptr) {
        catalog->changedItemRow(sqlite3_value_int64(value));
      }
    }
  }
}

int Catalog::authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
  auto* catalog = static_cast<Catalog*>(self);
  catalog->connectionLock_.assertHeld();  // SQLite calls it while a primitive prepares, under connectionLock_
  // A table altered or dropped under the kept answers makes them all stale.
  if (action == SQLITE_ALTER_TABLE || action == SQLITE_DROP_TABLE) {
    catalog->preparing_ |= writesPeople | writesItems | writesSchema;
    return SQLITE_OK;
  }
  const bool write = action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
  if (!write) return SQLITE_OK;
  // Known people count faces on live items: people, faces, and the removal or
  // trashing of items change them.
  if (named(a, "people") || named(a, "faces") || (named(a, "items") && action == SQLITE_DELETE) ||
      (named(a, "items") && action == SQLITE_UPDATE && (named(b, "gone_at") || named(b, "id")))) {
    catalog->preparing_ |= writesPeople;
  }
  // The kept counts are read from items alone.
  if (named(a, "items")) catalog->preparing_ |= writesItems;
  return SQLITE_OK;
}

void Catalog::wrote(unsigned writes) {
  if (writes & writesPeople) knownPeople_.reset();
  // Row changes move the kept counts themselves; a new column may move the ones they read.
  if (writes & writesSchema) {
    dropKeptCounts();
    forgetKeptItems();
  }
}

void Catalog::dropKeptAnswers() {
  knownPeople_.reset();
  forgetKeptItems();
  dropKeptCounts();
  dropWordRows();
}

void Catalog::dropKeptCounts() { counted_.reset(); }

namespace {

// Answers of liveItem kept at most; past it they are all dropped.
constexpr size_t kKeptItems = 1 << 16;

}  // namespace

std::optional<Catalog::Item> Catalog::liveItem(int64_t id) {
  // Another connection's commit may have changed any row: asked under connectionLock_ below.
  if (!fileWrites_.maybeWritten()) {
    MutexLock lock(keptItemsLock_);
    if (auto kept = keptItems_.find(id); kept != keptItems_.end()) return kept->second;
  }
  RecursiveMutexLock lock(connectionLock_);
  noteOutsideWrites();
  {
    MutexLock kept(keptItemsLock_);
    if (auto found = keptItems_.find(id); found != keptItems_.end()) return found->second;
  }
  std::vector<Item> found = items().items({id}, false);
  std::optional<Item> answer = found.empty() ? std::nullopt : std::optional<Item>(std::move(found.front()));
  // Kept only outside a transaction: rows written in one are not committed yet.
  if (sqlite3_get_autocommit(db_.get())) {
    MutexLock kept(keptItemsLock_);
    if (keptItems_.size() >= kKeptItems) keptItems_.clear();
    keptItems_.emplace(id, answer);
  }
  return answer;
}

void Catalog::forgetKeptItem(int64_t id) {
  MutexLock lock(keptItemsLock_);
  keptItems_.erase(id);
}

void Catalog::forgetKeptItems() {
  MutexLock lock(keptItemsLock_);
  keptItems_.clear();
}

void Catalog::noteOutsideWrites() {
  // No file of the catalog written lately: no other connection committed.
  if (!fileWrites_.maybeWritten()) return;
  noteDataVersion();
}

void Catalog::noteDataVersion() {
  auto version = queryFirst("PRAGMA data_version", {}, [](const Row& r) { return r.integer(0); });
  if (version && *version != dataVersion_) {
    dataVersion_ = *version;
    dropKeptAnswers();
  }
}

sqlite3_stmt* Catalog::prepareStatement(const std::string& sql, unsigned& writes) {
  sqlite3* db = db_.get();
  sqlite3_stmt* statement = nullptr;
  preparing_ = 0;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                         nullptr) != SQLITE_OK ||
      statement == nullptr) {
    sqlite3_finalize(statement);
    throw CatalogError("prepare: " + std::string(sqlite3_errmsg(db)) + " \u2014 " + sql);
  }
  writes = preparing_;
  return statement;
}

Catalog::Prepared::Prepared(Catalog& catalog, const std::string& sql) {
  auto& cache = catalog.statements_;
  auto found = cache.find(sql);
  if (found != cache.end() && found->second.busy) {
    statement_ = catalog.prepareStatement(sql, writes_);
    return;
  }
  if (found == cache.end()) {
    unsigned writes = 0;
    std::unique_ptr<sqlite3_stmt, Finalizer> handle(catalog.prepareStatement(sql, writes));
    if (cache.size() >= kCachedStatements) {
      auto oldest = cache.end();
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!it->second.busy && (oldest == cache.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
      }
      if (oldest != cache.end()) cache.erase(oldest);
    }
    found = cache.emplace(sql, CachedStatement{std::move(handle), writes}).first;
  }
  cached_ = &found->second;
  writes_ = cached_->writes;
  cached_->busy = true;
  cached_->lastUse = ++catalog.statementUses_;
  statement_ = cached_->handle.get();
}

Catalog::Prepared::~Prepared() {
  if (cached_ == nullptr) {
    sqlite3_finalize(statement_);
    return;
  }
  // The outcome was read from sqlite3_step already.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  cached_->busy = false;
}

std::string Catalog::Row::text(int column) const {
  const unsigned char* p = sqlite3_column_text(statement_, column);
  if (p == nullptr) return {};
  int n = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Catalog::Row::optionalText(int column) const {
  const unsigned char* p = sqlite3_column_text(statement_, column);
  if (p == nullptr) return std::nullopt;
  int n = sqlite3_column_bytes(statement_, column);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Catalog::Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<int64_t> Catalog::Row::optionalInteger(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

double Catalog::Row::real(int column) const { return sqlite3_column_double(statement_, column); }

std::vector<float> Catalog::Row::embedding(int column) const {
  int n = sqlite3_column_bytes(statement_, column);
  const void* p = sqlite3_column_blob(statement_, column);
  if (p == nullptr || n <= 0) return {};
  return decodeEmbedding(p, static_cast<size_t>(n));
}

std::pair<const void*, size_t> Catalog::Row::blob(int column) const {
  const void* p = sqlite3_column_blob(statement_, column);
  const int n = sqlite3_column_bytes(statement_, column);
  return {p, p == nullptr || n <= 0 ? 0 : static_cast<size_t>(n)};
}

bool Catalog::Row::flag(int column) const { return sqlite3_column_int64(statement_, column) != 0; }

bool Catalog::Row::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string Catalog::placeholderList(size_t count) {
  std::string marks;
  marks.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
  return marks;
}

std::vector<Catalog::Value> Catalog::idValues(const std::vector<int64_t>& ids) {
  return std::vector<Value>(ids.begin(), ids.end());
}

std::unordered_map<int64_t, std::string> Catalog::textByID(const std::string& sqlPrefix,
                                                           const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, std::string> texts;
  if (ids.empty()) return texts;
  each(sqlPrefix + placeholderList(ids.size()) + ")", idValues(ids),
       [&](const Row& row) { texts[row.integer(0)] = row.text(1); });
  return texts;
}

void Catalog::runInChunks(const std::string& sqlPrefix, const std::vector<Value>& leading,
                          const std::vector<int64_t>& ids) {
  for (size_t start = 0; start < ids.size(); start += kIDsPerStatement) {
    size_t n = std::min(kIDsPerStatement, ids.size() - start);
    std::vector<Value> values = leading;
    values.insert(values.end(), ids.begin() + static_cast<ptrdiff_t>(start),
                  ids.begin() + static_cast<ptrdiff_t>(start + n));
    run(sqlPrefix + placeholderList(n) + ")", values);
  }
}

void Catalog::appendIDs(std::string& sql, std::vector<Value>& values, const std::unordered_set<int64_t>& ids) {
  if (ids.size() <= kIDsPerStatement) {
    sql += " AND id IN (" + placeholderList(ids.size()) + ")";
    values.insert(values.end(), ids.begin(), ids.end());
    return;
  }
  // A set of any size (the reports' ids run to the whole catalog) as one
  // JSON array, past the limit on a statement's parameters.
  std::string array = "[";
  for (int64_t id : ids) {
    if (array.size() > 1) array += ',';
    array += std::to_string(id);
  }
  array += ']';
  sql += " AND id IN (SELECT value FROM json_each(?))";
  values.emplace_back(std::move(array));
}

double Catalog::currentTime() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string Catalog::lastPathComponent(const std::string& path) {
  // The last non-empty component, as a path's file name; "/" stays "/".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : "/";
  size_t slash = path.find_last_of('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, slash == std::string::npos ? end + 1 : end - slash);
}

Catalog::Blob Catalog::encodeEmbedding(const std::vector<float>& values) {
  static_assert(std::endian::native == std::endian::little, "embedding blobs are little-endian");
  Blob blob(values.size() * sizeof(float));
  if (!blob.empty()) std::memcpy(blob.data(), values.data(), blob.size());
  return blob;
}

std::vector<float> Catalog::decodeEmbedding(const void* bytes, size_t count) {
  std::vector<float> values(count / sizeof(float));
  if (bytes != nullptr && !values.empty()) std::memcpy(values.data(), bytes, values.size() * sizeof(float));
  return values;
}

void Catalog::exec(const std::string& sql) {
  RecursiveMutexLock lock(connectionLock_);
  preparing_ = 0;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  const unsigned writes = preparing_;
  wrote(writes);
  // What a failed script changed before it stopped is not known.
  if (rc != SQLITE_OK && (writes & writesItems)) dropKeptCounts();
  if (rc != SQLITE_OK) {
    CatalogError error(sqlite3_errmsg(db_.get()), CatalogError::causeOf(rc));
    settleCounts();
    throw error;
  }
  settleCounts();
}

void Catalog::run(const std::string& sql, const std::vector<Value>& values) {
  each(sql, values, [](const Row&) {});
}

void Catalog::each(const std::string& sql, const std::vector<Value>& values,
                   const std::function<void(const Row&)>& onRow) {
  RecursiveMutexLock lock(connectionLock_);
  {
    Prepared prepared(*this, sql);
    // A statement that may have written is taken to have, even when it fails.
    struct Wrote {
      Catalog& catalog;
      unsigned writes;
      ~Wrote() { catalog.wrote(writes); }
    } wroteGuard{*this, prepared.writes()};
    try {
      bindAndStep(db_.get(), prepared.get(), values, onRow);
    } catch (...) {
      // Passed on to the caller, which reports it. The rows the statement
      // changed before it failed were undone, or will be.
      if (prepared.writes() & writesItems) dropKeptCounts();
      settleCounts();
      throw;
    }
  }
  settleCounts();
}

void Catalog::step(sqlite3* db, const std::string& sql, const std::vector<Value>& values,
                   const std::function<void(const Row&)>& onRow) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK || statement == nullptr) {
    throw CatalogError("prepare: " + std::string(sqlite3_errmsg(db)) + " \u2014 " + sql);
  }
  struct Finalizer {
    sqlite3_stmt* s;
    ~Finalizer() { sqlite3_finalize(s); }
  } finalizer{statement};
  bindAndStep(db, statement, values, onRow);
}

void Catalog::bindAndStep(sqlite3* db, sqlite3_stmt* statement, const std::vector<Value>& values,
                          const std::function<void(const Row&)>& onRow) {
  int index = 1;
  for (const Value& v : values) {
    switch (v.type()) {
      case Value::Type::text:
        // By byte length: a NUL inside the text is kept with what follows it.
        sqlite3_bind_text64(statement, index, v.text().data(), v.text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Type::integer:
        sqlite3_bind_int64(statement, index, v.integer());
        break;
      case Value::Type::real:
        sqlite3_bind_double(statement, index, v.real());
        break;
      case Value::Type::blob:
        // A null pointer would bind NULL; an empty blob must stay a blob.
        if (v.blob().empty()) {
          sqlite3_bind_zeroblob(statement, index, 0);
        } else {
          sqlite3_bind_blob(statement, index, v.blob().data(), static_cast<int>(v.blob().size()), SQLITE_TRANSIENT);
        }
        break;
      case Value::Type::null:
        sqlite3_bind_null(statement, index);
        break;
    }
    ++index;
  }

  Row row(statement);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) onRow(row);
  if (rc != SQLITE_DONE) throw CatalogError("step: " + std::string(sqlite3_errmsg(db)), CatalogError::causeOf(rc));
}

Catalog::CatalogError::Cause Catalog::CatalogError::causeOf(int resultCode) {
  switch (resultCode & 0xff) {
    case SQLITE_FULL:
      return Cause::full;
    case SQLITE_IOERR:
      return Cause::io;
    default:
      return Cause::other;
  }
}

int64_t Catalog::lastInsertRowID() {
  RecursiveMutexLock lock(connectionLock_);
  return sqlite3_last_insert_rowid(db_.get());
}

void Catalog::rollbackQuietly() {
  QUORVIN_DCHECK(transactionThread_.load() == std::this_thread::get_id());
  try {
    exec("ROLLBACK");
  } catch (const CatalogError& error) {
    // After a full disk or an I/O error SQLite has already rolled the
    // transaction back, and ROLLBACK finds none: the body's error is the one
    // the caller reports. One left open is said once here.
    if (sqlite3_get_autocommit(db_.get()) == 0) log(std::string("catalog: rollback failed: ") + error.what());
  }
}

bool Catalog::inTransaction() {
  return transactionThread_.load() == std::this_thread::get_id() && sqlite3_get_autocommit(db_.get()) == 0;
}

}  // namespace quorvin

// Connection and statement primitives of the catalog.
// The pre-update hook is part of the system library's interface.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "catalog/Catalog.h"

#include <sqlite3.h>

#include <bit>
#include <cstring>
#include <string_view>

namespace quorvin {

void Catalog::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

void Catalog::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Catalog::~Catalog() {
  RecursiveMutexLock lock(tx_);
  statements_.clear();
}

namespace {

bool named(const char* text, const char* name) { return text != nullptr && std::strcmp(text, name) == 0; }

}  // namespace

void Catalog::installHooks() {
  sqlite3_set_authorizer(db_.get(), &Catalog::authorize, this);
  // SQLite runs the rollback hook inside a statement primitive, under tx_.
  sqlite3_rollback_hook(
      db_.get(),
      [](void* self) {
        static_cast<Catalog*>(self)->tx_.assertHeld();
        static_cast<Catalog*>(self)->dropKeptAnswers();
      },
      this);
  sqlite3_preupdate_hook(db_.get(), &Catalog::beforeRowChange, this);
}

void Catalog::beforeRowChange(void* self, sqlite3* db, int op, const char*, const char* table, long long key,
                              long long newKey) {
  auto* catalog = static_cast<Catalog*>(self);
  catalog->tx_.assertHeld();  // SQLite calls it while a primitive steps, under tx_
  if (named(table, "items")) {
    catalog->tx_.assertHeld();  // SQLite calls it while a primitive steps, under tx_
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
  catalog->tx_.assertHeld();  // SQLite calls it while a primitive prepares, under tx_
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

// How SQLite compares the value with 0 in "value > 0": NULL never, numbers
// by value, texts and blobs always (they sort after every number).
bool aboveZero(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_value_double(value) > 0;
    default:
      return true;
  }
}

// "value <> text": NULL never; a text by its bytes; any other type always.
bool differsFrom(sqlite3_value* value, std::string_view text) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return std::string_view(bytes ? bytes : "", static_cast<size_t>(sqlite3_value_bytes(value))) != text;
    }
    default:
      return true;
  }
}

// The value as GROUP BY's row reader gives it: NULL as "".
std::string textOf(sqlite3_value* value) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return bytes ? std::string(bytes, static_cast<size_t>(sqlite3_value_bytes(value))) : std::string();
}

}  // namespace

void Catalog::countRowChange(sqlite3* db, int op) {
  if (!counted_ || recounting_) return;
  const CountedColumns& c = countedColumns_;
  const int columns[4] = {c.kind, c.goneAt, c.duration, c.speech};
  KeptCounts& counts = *counted_;
  // Adds (sign 1) or takes away (-1) the row before (old) or after the change.
  auto apply = [&](bool old, int64_t sign) {
    sqlite3_value* values[4] = {};
    for (int i = 0; i < 4; ++i) {
      if (columns[i] < 0 || (old ? sqlite3_preupdate_old(db, columns[i], &values[i])
                                 : sqlite3_preupdate_new(db, columns[i], &values[i])) != SQLITE_OK ||
          values[i] == nullptr)
        return false;
    }
    const std::string kind = textOf(values[0]);
    if (sqlite3_value_type(values[1]) == SQLITE_NULL) {
      int64_t& n = counts.byKind[kind];
      n += sign;
      if (n == 0) counts.byKind.erase(kind);
    } else {
      counts.trashed += sign;
    }
    if (sqlite3_value_type(values[0]) == SQLITE_TEXT && kind == "video" && aboveZero(values[2])) {
      counts.speech.total += sign;
      if (differsFrom(values[3], kSpeechMarkers.pending)) counts.speech.done += sign;
    }
    return true;
  };
  bool known = true;
  if (op != SQLITE_INSERT) known = apply(true, -1);
  if (known && op != SQLITE_DELETE) known = apply(false, 1);
  if (!known) counted_.reset();
  countsMoved_ = true;
}

void Catalog::recountItems() {
  recounting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{recounting_};
  counted_.reset();
  CountedColumns columns;
  each("PRAGMA table_info(items)", {}, [&](const Row& row) {
    const std::string name = row.text(1);
    const int at = static_cast<int>(row.integer(0));
    if (name == "kind") columns.kind = at;
    if (name == "gone_at") columns.goneAt = at;
    if (name == "duration") columns.duration = at;
    if (name == "speech") columns.speech = at;
  });
  KeptCounts counts{readCountsByKind(), readSpeechCounts(), readTrashCount()};
  countedColumns_ = columns;
  counted_ = std::move(counts);
  countsMoved_ = true;
}

Catalog::KeptCounts Catalog::currentCounts() {
  noteOutsideWrites();
  countsWanted_ = true;
  if (!counted_) recountItems();
  settleCounts();
  return *counted_;
}

Catalog::KeptCounts Catalog::keptCounts() {
  // Free, or held by this very thread: the counts as it sees them.
  if (tx_.tryLock()) {
    KeptCounts counts;
    try {
      counts = currentCounts();
    } catch (...) {
      tx_.unlock();
      throw;
    }
    tx_.unlock();
    return counts;
  }
  {
    MutexLock lock(shownLock_);
    if (shown_) return *shown_;
  }
  // Never shown yet: the first reader waits once.
  RecursiveMutexLock lock(tx_);
  return currentCounts();
}

namespace {

// Answers of liveItem kept at most; past it they are all dropped.
constexpr size_t kKeptItems = 1 << 16;

}  // namespace

std::optional<Catalog::Item> Catalog::liveItem(int64_t id) {
  // Another connection's commit may have changed any row: asked under tx_ below.
  if (!fileWrites_.maybeWritten()) {
    MutexLock lock(keptItemsLock_);
    if (auto kept = keptItems_.find(id); kept != keptItems_.end()) return kept->second;
  }
  RecursiveMutexLock lock(tx_);
  noteOutsideWrites();
  {
    MutexLock kept(keptItemsLock_);
    if (auto found = keptItems_.find(id); found != keptItems_.end()) return found->second;
  }
  std::vector<Item> found = items({id}, false);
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

void Catalog::settleCounts() {
  if (recounting_ || !sqlite3_get_autocommit(db_.get())) return;
  if (!counted_) {
    if (!countsWanted_) return;
    try {
      recountItems();
    } catch (const CatalogError&) {
      return;  // unknown until the next statement or reader tries again
    }
  }
  if (!countsMoved_) return;
  countsMoved_ = false;
  MutexLock lock(shownLock_);
  shown_ = counted_;
}

void Catalog::noteOutsideWrites() {
  // No file of the catalog written lately: no other connection committed.
  if (!fileWrites_.maybeWritten()) return;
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
  RecursiveMutexLock lock(tx_);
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
  RecursiveMutexLock lock(tx_);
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
      // The rows it changed before it failed were undone, or will be.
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
  RecursiveMutexLock lock(tx_);
  return sqlite3_last_insert_rowid(db_.get());
}

void Catalog::rollbackQuietly() {
  try {
    exec("ROLLBACK");
  } catch (const CatalogError&) {
  }
}

}  // namespace quorvin

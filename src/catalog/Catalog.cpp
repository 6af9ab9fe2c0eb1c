// Connection and statement primitives of the catalog.
#include "catalog/Catalog.h"

#include <sqlite3.h>

#include <bit>
#include <cstring>

namespace quorvin {

void Catalog::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

Catalog::~Catalog() = default;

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
  std::lock_guard<std::recursive_mutex> lock(tx_);
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw CatalogError(sqlite3_errmsg(db_.get()));
  }
}

void Catalog::run(const std::string& sql, const std::vector<Value>& values) {
  each(sql, values, [](const Row&) {});
}

void Catalog::each(const std::string& sql, const std::vector<Value>& values,
                   const std::function<void(const Row&)>& onRow) {
  std::lock_guard<std::recursive_mutex> lock(tx_);
  step(db_.get(), sql, values, onRow);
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

  int index = 1;
  for (const Value& v : values) {
    switch (v.type()) {
      case Value::Type::text:
        sqlite3_bind_text(statement, index, v.text().c_str(), -1, SQLITE_TRANSIENT);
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
  if (rc != SQLITE_DONE) throw CatalogError("step: " + std::string(sqlite3_errmsg(db)));
}

int64_t Catalog::lastInsertRowID() {
  std::lock_guard<std::recursive_mutex> lock(tx_);
  return sqlite3_last_insert_rowid(db_.get());
}

void Catalog::rollbackQuietly() {
  try {
    exec("ROLLBACK");
  } catch (const CatalogError&) {
  }
}

}  // namespace quorvin

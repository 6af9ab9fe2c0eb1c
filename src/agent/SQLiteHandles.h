#pragma once

// Owning handles of SQLite connections and statements, and the names of a
// database's files, for the start-up's work on catalog files it must not
// open as catalogs.

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

namespace quorvin::sqlite {

// A lock held by another program is waited for this long before the file
// counts as unusable.
constexpr int kBusyWaitMs = 2000;

// The files SQLite keeps beside a database, the database itself first.
constexpr std::array<const char*, 4> kFileSet = {"", "-wal", "-shm", "-journal"};

inline std::filesystem::path withSuffix(std::filesystem::path file, const char* suffix) {
  file += suffix;
  return file;
}

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The statement, or none when SQLite refuses it.
inline Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Statement(raw);
}

// An identifier in double quotes, its own quotes doubled.
inline std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace quorvin::sqlite

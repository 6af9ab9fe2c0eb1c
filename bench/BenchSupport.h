// Helpers shared by the benchmarks: temporary folders, free ports and
// catalog files filled in bulk.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "core/Catalog.h"

namespace quorvin::bench {

// A fresh folder under the system's temporary folder; the caller removes it.
inline std::filesystem::path makeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Throws SQLite's message unless the status is OK or DONE.
inline void check(int status, sqlite3* db) {
  if (status != SQLITE_OK && status != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The file opened for one bulk write: no syncing, a transaction begun.
inline sqlite3* openForBulkWrite(const char* file, const char* pragmas = "PRAGMA synchronous=OFF") {
  sqlite3* db = nullptr;
  check(sqlite3_open(file, &db), db);
  check(sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  return db;
}

inline sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
  return statement;
}

// Finalizes the statements, commits and closes the file.
inline void finishBulkWrite(sqlite3* db, std::initializer_list<sqlite3_stmt*> statements) {
  for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// A new catalog file with the volume "bench" mounted at "/", opened for one
// bulk write without journal or sync (finish with finishBulkWrite).
inline sqlite3* openNewCatalogForBulkWrite(const std::filesystem::path& file) {
  {
    Catalog catalog(file);
    catalog.upsertVolume("bench", "bench", "/");
  }
  return openForBulkWrite(file.c_str(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
}

}  // namespace quorvin::bench

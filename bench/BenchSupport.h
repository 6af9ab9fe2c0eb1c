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

inline void check(int status, sqlite3* db) {
  if (status != SQLITE_OK && status != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// A new catalog file with the volume "bench" mounted at "/", opened directly
// for one bulk transaction without journal or sync; the caller writes its
// rows, commits and closes the connection.
inline sqlite3* openForBulkWrite(const std::filesystem::path& file) {
  {
    Catalog catalog(file);
    catalog.upsertVolume("bench", "bench", "/");
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db);
  return db;
}

}  // namespace quorvin::bench

// The read-only connections that long reads run on beside the writing one.
#include <sqlite3.h>

#include "catalog/Catalog.h"

namespace quorvin {

void Catalog::enableReaders() {
  RecursiveMutexLock lock(tx_);
  // A file in rollback-journal mode would make every reader block the writer.
  auto mode = queryFirst("PRAGMA journal_mode", {}, [](const Row& row) { return row.text(0); });
  MutexLock readers(readersLock_);
  readers_ = mode && *mode == "wal";
}

Catalog::Reader::Reader(Catalog& catalog) : catalog_(catalog) {
  {
    MutexLock lock(catalog_.readersLock_);
    if (!catalog_.readers_) return;
    if (!catalog_.idleReaders_.empty()) {
      db_ = std::move(catalog_.idleReaders_.back());
      catalog_.idleReaders_.pop_back();
      return;
    }
  }
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(catalog_.path_.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<sqlite3, Closer> opened(handle);
  // A file that cannot be opened again is read on the writing connection.
  if (rc != SQLITE_OK) return;
  sqlite3_busy_timeout(opened.get(), kBusyMilliseconds);
  db_ = std::move(opened);
}

Catalog::Reader::~Reader() {
  if (!db_) return;
  MutexLock lock(catalog_.readersLock_);
  catalog_.idleReaders_.push_back(std::move(db_));
}

void Catalog::each(Snapshot, const std::string& sql, const std::vector<Value>& values,
                   const std::function<void(const Row&)>& onRow) {
  if (transactionThread_.load() != std::this_thread::get_id()) {
    Reader reader(*this);
    if (reader.get() != nullptr) {
      step(reader.get(), sql, values, onRow);
      return;
    }
  }
  each(sql, values, onRow);
}

}  // namespace quorvin

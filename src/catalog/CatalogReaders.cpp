// The read-only connections that long reads run on beside the writing one,
// and the frame snapshot's connection of its own.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <tuple>

#include "catalog/Catalog.h"

namespace quorvin {

namespace fs = std::filesystem;

void Catalog::enableReaders() {
  RecursiveMutexLock lock(connectionLock_);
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

const char* const Catalog::kLiveFramesSQL =
    "SELECT f.id,f.item_id,f.ts,f.emb FROM frames f JOIN items i ON i.id = f.item_id AND i.gone_at IS NULL";

void Catalog::FrameSnapshot::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

namespace {

// The file's device and inode; {0, 0} when it is not there.
std::pair<dev_t, ino_t> fileIdentity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Each row of kLiveFramesSQL handed to the consumer.
std::function<void(const Catalog::Row&)> handFrames(const Catalog::FrameBlobConsumer& consumer) {
  return [&consumer](const Catalog::Row& row) {
    const auto [bytes, size] = row.blob(3);
    consumer(row.integer(0), row.integer(1), row.real(2), bytes, size);
  };
}

}  // namespace

int64_t Catalog::FrameSnapshot::dataVersionOf(sqlite3* db) {
  int64_t version = -1;
  step(db, "PRAGMA data_version", {}, [&](const Row& row) { version = row.integer(0); });
  return version;
}

namespace {

// Whether the file begins like a database and says it uses a write-ahead log
// (header bytes 18 and 19 are 2); absent when it is no database.
std::optional<bool> inWALMode(const fs::path& file) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  char header[20] = {};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  return header[18] == 2 && header[19] == 2;
}

}  // namespace

Catalog::FrameSnapshot::FrameSnapshot(const fs::path& file) : file_(fs::absolute(file)) {
  // A read transaction on a rollback-journal file (a copy written by VACUUM
  // INTO, a restored backup) would hold a lock that the catalog's own switch
  // to WAL waits for; the file is switched here first.
  if (inWALMode(file_) == false) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, Close> writer(handle);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(writer.get(), kBusyMilliseconds);
      // A failure shows in the header, read again below.
      sqlite3_exec(writer.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    if (inWALMode(file_) != true) throw CatalogError("open: not in WAL mode");
  }
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  db_.reset(handle);
  if (rc != SQLITE_OK) {
    throw CatalogError("open: " + std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db_.get(), kBusyMilliseconds);
}

void Catalog::FrameSnapshot::read(const std::function<void(int64_t frames)>& sized, const FrameBlobConsumer& consumer) {
  readWith([&](sqlite3* db) {
    int64_t frames = 0;
    step(db, "SELECT COUNT(*) FROM frames", {}, [&](const Row& row) { frames = row.integer(0); });
    sized(frames);
    step(db, kLiveFramesSQL, {}, handFrames(consumer));
  });
}

void Catalog::FrameSnapshot::readFirstPart(const std::function<bool(const Split& split)>& split,
                                           const FrameBlobConsumer& consumer) {
  readWith([&](sqlite3* db) {
    Split parts;
    int64_t lowest = 0, highest = 0;
    step(db, "SELECT (SELECT MIN(id) FROM frames), (SELECT MAX(id) FROM frames)", {}, [&](const Row& row) {
      lowest = row.integer(0);
      highest = row.integer(1);
    });
    parts.firstLast = lowest + static_cast<int64_t>((static_cast<uint64_t>(highest) - static_cast<uint64_t>(lowest)) / 2);
    // Counted over the item index, which holds every frame's id, rather than
    // over the frames' own pages.
    step(db, "SELECT COUNT(*), COUNT(CASE WHEN id <= ? THEN 1 END) FROM frames INDEXED BY frames_item",
         {Value(parts.firstLast)}, [&](const Row& row) {
           parts.frames = row.integer(0);
           parts.firstFrames = row.integer(1);
         });
    if (split(parts)) {
      step(db, std::string(kLiveFramesSQL) + " WHERE f.id <= ?", {Value(parts.firstLast)}, handFrames(consumer));
    } else {
      step(db, kLiveFramesSQL, {}, handFrames(consumer));
    }
  });
}

void Catalog::FrameSnapshot::readAfter(int64_t after, const FrameBlobConsumer& consumer) {
  readWith([&](sqlite3* db) {
    step(db, std::string(kLiveFramesSQL) + " WHERE f.id > ?", {Value(after)}, handFrames(consumer));
  });
}

void Catalog::FrameSnapshot::readWith(const std::function<void(sqlite3* db)>& body) {
  std::tie(device_, inode_) = fileIdentity(file_);
  sqlite3* db = db_.get();
  step(db, "BEGIN", {}, [](const Row&) {});
  try {
    body(db);
    dataVersion_ = dataVersionOf(db);
  } catch (...) {
    // Passed on to the caller. The ROLLBACK's own outcome is ignored: ending
    // a read transaction changes nothing.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  step(db, "COMMIT", {}, [](const Row&) {});
  read_ = true;
}

bool Catalog::FrameSnapshot::unchangedSinceRead() {
  if (!read_) return false;
  try {
    return dataVersionOf(db_.get()) == dataVersion_ && fileIdentity(file_) == std::make_pair(device_, inode_);
  } catch (const CatalogError&) {
    // A file that cannot be asked is not known to be unchanged: the caller
    // reads it again, which reports a lasting failure.
    return false;
  }
}

}  // namespace quorvin

// Reaches the catalog's connection and private primitives for the tests, with
// raw rows for the operations under test to read. Header only, without the
// test framework.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"

namespace quorvin {

struct CatalogTestAccess {
  using Value = Catalog::Value;
  using Row = Catalog::Row;

  static sqlite3* db(Catalog& c) { return c.db_.get(); }
  // The pool's read-only connections, three opened at least, so that the
  // reads of the next calls (one at a time) run on one of them; they live as
  // long as the catalog.
  static std::vector<sqlite3*> readers(Catalog& c) {
    std::vector<std::unique_ptr<Catalog::Reader>> lent;
    for (size_t n = 0; n < 3; ++n) lent.push_back(std::make_unique<Catalog::Reader>(c));
    lent.clear();
    std::vector<sqlite3*> handles;
    MutexLock lock(c.readersLock_);
    for (const auto& reader : c.idleReaders_) handles.push_back(reader.get());
    return handles;
  }
  // The catalog's own authorizer, which notes what each prepared statement writes.
  static int authorize(Catalog& c, int action, const char* a, const char* b, const char* d, const char* e) {
    return Catalog::authorize(&c, action, a, b, d, e);
  }
  static void restoreAuthorizer(Catalog& c) { sqlite3_set_authorizer(c.db_.get(), &Catalog::authorize, &c); }
  static void exec(Catalog& c, const std::string& sql) { c.exec(sql); }
  static void run(Catalog& c, const std::string& sql, const std::vector<Value>& values = {}) { c.run(sql, values); }
  template <class Mapper>
  static auto query(Catalog& c, const std::string& sql, const std::vector<Value>& values, Mapper mapper) {
    return c.query(sql, values, mapper);
  }
  static int64_t count(Catalog& c, const std::string& sql, const std::vector<Value>& values = {}) {
    return c.query(sql, values, [](const Row& r) { return r.integer(0); }).at(0);
  }
  template <class Body>
  static void transaction(Catalog& c, Body body) {
    c.transaction(body);
  }
  static int64_t lastInsertRowID(Catalog& c) { return c.lastInsertRowID(); }
  static std::recursive_mutex& lock(Catalog& c) { return c.connectionLock_.native(); }
  // Keeps the word match's texts read ahead when still current (prepareWordRows' first step).
  static bool adoptWordRows(Catalog& c, Catalog::CountsAhead& ahead) { return c.adoptWordRows(ahead); }
  // Whether prepareWordRows is reading the word match's texts.
  static bool wordsBeingRead(Catalog& c) { return c.wordsReadRunning_.load(); }
  // Calls `starts` as each scan of the word match's texts starts, with its
  // number of matches, on the thread that runs it.
  static void onWordScan(Catalog& c, std::function<void(size_t)> starts) { c.wordScanStarts_ = std::move(starts); }
  // The rows a word scan tests against every match before it goes on.
  static void wordScanBlockRows(Catalog& c, size_t rows) { c.wordScanBlockRows_ = rows; }
  static void widestWordScan(size_t bytes) { Catalog::widestWordScan(bytes); }
  // The word matches waiting for the next scan.
  static size_t wordMatchesWaiting(Catalog& c) {
    MutexLock lock(c.wordScanLock_);
    return c.wordScansWaiting_.size();
  }
  static Catalog::Item mapItem(const Row& r) { return Catalog::mapItem(r); }
  static std::string selectItems(const std::string& tail) { return Catalog::selectItems(tail); }
  static Catalog::Volume mapVolume(const Row& r) { return Catalog::mapVolume(r); }
  static Catalog::Frame mapFrame(const Row& r) { return Catalog::mapFrame(r); }

  // Inserts a photo item (and its volume when new) and returns the item id;
  // trashedAt puts it in the trash, a non-empty remote key makes it remote.
  static int64_t addItem(Catalog& c, const std::string& path, double mtime = 0,
                         std::optional<double> trashedAt = std::nullopt, const std::string& remote = "",
                         const std::string& volume = "vol");

  // Moves an item to the trash (true) or takes it out again (false).
  static void setTrashed(Catalog& c, int64_t id, bool gone) {
    c.run("UPDATE items SET gone_at=? WHERE id=?", {gone ? Value(1.0) : Value(), id});
  }
  static void deleteItem(Catalog& c, int64_t id) { c.run("DELETE FROM items WHERE id=?", {id}); }

  // The ids of the person's faces, in order.
  static std::vector<int64_t> facesOf(Catalog& c, int64_t person) {
    return c.query("SELECT id FROM faces WHERE person_id=? ORDER BY id", {person},
                   [](const Row& r) { return r.integer(0); });
  }
};

namespace test {

// Reads and writes the catalog served before through its own interface, now
// made over its connection for the tests alone.

// True only when SQLite's quick check answers "ok"; never throws.
inline bool isHealthy(Catalog& c) {
  try {
    auto answer =
        CatalogTestAccess::query(c, "PRAGMA quick_check", {}, [](const Catalog::Row& r) { return r.text(0); });
    return !answer.empty() && answer.front() == "ok";
  } catch (...) {
    return false;
  }
}

inline void deleteItem(Catalog& c, const std::string& volumeUUID, const std::string& relativePath) {
  CatalogTestAccess::run(c, "DELETE FROM items WHERE volume_uuid=? AND rel_path=?", {volumeUUID, relativePath});
}

// The paths of the live items of the volume.
inline std::unordered_set<std::string> relativePaths(Catalog& c, const std::string& volumeUUID) {
  auto paths = CatalogTestAccess::query(c, "SELECT rel_path FROM items WHERE volume_uuid=? AND gone_at IS NULL",
                                        {volumeUUID}, [](const Catalog::Row& r) { return r.text(0); });
  return {paths.begin(), paths.end()};
}

// The item's place name; "" when unknown or on any failure.
inline std::string place(Catalog& c, int64_t itemID) {
  try {
    auto places = CatalogTestAccess::query(c, "SELECT place FROM items WHERE id=?", {itemID},
                                           [](const Catalog::Row& r) { return r.text(0); });
    return places.empty() ? std::string() : places.front();
  } catch (const Catalog::CatalogError&) {
    return {};
  }
}

// Every frame of the live items, decoded, while the catalog steps.
inline void allFrames(Catalog& c, const std::function<void(const Catalog::Frame&)>& consumer) {
  c.items().allFrameBlobs([&](int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t size) {
    consumer(Catalog::Frame{frameID, itemID, ts, Catalog::decodeEmbedding(bytes, size)});
  });
}

inline void removeFaces(Catalog& c, int64_t itemID) {
  CatalogTestAccess::run(c, "DELETE FROM faces WHERE item_id=?", {itemID});
}

// The person's face of highest quality, then the larger box.
inline std::optional<Catalog::Face> bestFace(Catalog& c, int64_t personID) {
  auto ids =
      CatalogTestAccess::query(c, "SELECT id FROM faces WHERE person_id=? ORDER BY quality DESC, w*h DESC LIMIT 1",
                               {personID}, [](const Catalog::Row& r) { return r.integer(0); });
  if (ids.empty()) return std::nullopt;
  return c.people().face(ids.front());
}

// The work lists without paging: at most `limit` items each.
inline std::vector<Catalog::Item> itemsWithoutHash(Catalog& c, int64_t limit) {
  return CatalogTestAccess::query(
      c, CatalogTestAccess::selectItems(" WHERE chash=" + Catalog::sqlText(Catalog::kHashMarkers.pending) + " LIMIT ?"),
      {limit}, CatalogTestAccess::mapItem);
}
inline std::vector<Catalog::Item> videosWithoutDuration(Catalog& c, int64_t limit) {
  return CatalogTestAccess::query(
      c,
      CatalogTestAccess::selectItems(
          " WHERE kind='video' AND duration=" + Catalog::sqlNumber(Catalog::kDurationMarkers.pending) + " LIMIT ?"),
      {limit}, CatalogTestAccess::mapItem);
}
inline std::vector<Catalog::Item> itemsWithoutDevice(Catalog& c, int64_t limit) {
  return CatalogTestAccess::query(
      c,
      CatalogTestAccess::selectItems(" WHERE source=" + Catalog::sqlText(Catalog::kSourceMarkers.pending) + " LIMIT ?"),
      {limit}, CatalogTestAccess::mapItem);
}
// Newest first.
inline std::vector<Catalog::Item> videosWithoutSpeech(Catalog& c, int64_t limit) {
  return CatalogTestAccess::query(c,
                                  CatalogTestAccess::selectItems(" WHERE kind='video' AND speech=" +
                                                                 Catalog::sqlText(Catalog::kSpeechMarkers.pending) +
                                                                 " AND duration > 0 ORDER BY mtime DESC LIMIT ?"),
                                  {limit}, CatalogTestAccess::mapItem);
}

// Creates the temporary trigger `name`: SQLite refuses the event's statements
// on the table while `when` holds, with "refused by test".
inline void addRefusingTrigger(Catalog& c, const std::string& name, const std::string& event, const std::string& table,
                               const std::string& when) {
  CatalogTestAccess::exec(c, "CREATE TEMP TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + when +
                                 " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
}

}  // namespace test

}  // namespace quorvin

// Its rows, and addItem written with them.
#include "support/ItemRows.h"

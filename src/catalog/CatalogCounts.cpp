// The counts of the items kept in memory, moved by the pre-update hook, and
// the statements they are read again with.
// The pre-update hook is part of the system library's interface.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <string_view>

#include "catalog/Catalog.h"

namespace quorvin {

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
      if (columns[i] < 0 ||
          (old ? sqlite3_preupdate_old(db, columns[i], &values[i])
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
  if (connectionLock_.tryLock()) {
    KeptCounts counts;
    try {
      counts = currentCounts();
    } catch (...) {
      // Passed on to the caller once the lock taken above is let go.
      connectionLock_.unlock();
      throw;
    }
    connectionLock_.unlock();
    return counts;
  }
  {
    MutexLock lock(shownLock_);
    if (shown_) return *shown_;
  }
  // Never shown yet: the first reader waits once.
  RecursiveMutexLock lock(connectionLock_);
  return currentCounts();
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

std::map<std::string, int64_t> Catalog::countsByKind() { return keptCounts().byKind; }

std::map<std::string, int64_t> Catalog::readCountsByKind() {
  std::map<std::string, int64_t> counts;
  each("SELECT kind, COUNT(*) FROM items WHERE gone_at IS NULL GROUP BY kind", {},
       [&](const Row& row) { counts[row.text(0)] = row.integer(1); });
  return counts;
}

Catalog::MediaCounts Catalog::counts() {
  const auto byKind = countsByKind();
  auto get = [&](const char* kind) {
    auto it = byKind.find(kind);
    return it == byKind.end() ? int64_t{0} : it->second;
  };
  return MediaCounts{get("photo"), get("video")};
}

Catalog::SpeechCounts Catalog::speechCounts() { return keptCounts().speech; }

Catalog::SpeechCounts Catalog::readSpeechCounts() {
  auto counts = queryFirst("SELECT COUNT(*), SUM(CASE WHEN speech <> " + sqlText(kSpeechMarkers.pending) +
                               " THEN 1 ELSE 0 END) FROM items WHERE kind='video' AND duration > 0",
                           {}, [](const Row& row) {
                             return SpeechCounts{row.integer(1), row.integer(0)};
                           });
  return counts.value_or(SpeechCounts{});
}

int64_t Catalog::trashCount() { return keptCounts().trashed; }

int64_t Catalog::readTrashCount() {
  auto count = queryFirst("SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL", {},
                          [](const Row& row) { return row.integer(0); });
  return count.value_or(0);
}

}  // namespace quorvin

// The counts of the items kept in memory, moved by the pre-update hook, and
// the pass they are read again with, here or ahead of the catalog on a
// connection of its own.
// The pre-update hook is part of the system library's interface.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <thread>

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
  counted_.reset();
  keepCounts(readCounts(db_.get()));
}

void Catalog::keepCounts(KeptCounts counts) {
  // The statement below settles no counts of its own.
  recounting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{recounting_};
  CountedColumns columns;
  each("PRAGMA table_info(items)", {}, [&](const Row& row) {
    const std::string name = row.text(1);
    const int at = static_cast<int>(row.integer(0));
    if (name == "kind") columns.kind = at;
    if (name == "gone_at") columns.goneAt = at;
    if (name == "duration") columns.duration = at;
    if (name == "speech") columns.speech = at;
  });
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

Catalog::MediaCounts Catalog::counts() {
  const auto byKind = countsByKind();
  auto get = [&](const char* kind) {
    auto it = byKind.find(kind);
    return it == byKind.end() ? int64_t{0} : it->second;
  };
  return MediaCounts{get("photo"), get("video")};
}

Catalog::SpeechCounts Catalog::speechCounts() { return keptCounts().speech; }

int64_t Catalog::trashCount() { return keptCounts().trashed; }

Catalog::KeptCounts Catalog::readCounts(sqlite3* db) {
  // Per row, as the pre-update hook counts it: the kind as text, whether the
  // item is live, whether it is a video with a duration, and whether its
  // speech is past pending (NULL, as in SQL, for neither).
  KeptCounts counts;
  std::string lastKind;
  int64_t* lastCount = nullptr;
  step(db,
       "SELECT kind, gone_at IS NULL, kind = 'video' AND duration > 0, speech <> " + sqlText(kSpeechMarkers.pending) +
           " FROM items",
       {}, [&](const Row& row) {
         if (row.integer(1) != 0) {
           std::string kind = row.text(0);
           if (lastCount == nullptr || kind != lastKind) {
             lastCount = &counts.byKind[kind];
             lastKind = std::move(kind);
           }
           ++*lastCount;
         } else {
           ++counts.trashed;
         }
         if (row.integer(2) != 0) {
           ++counts.speech.total;
           if (row.integer(3) != 0) ++counts.speech.done;
         }
       });
  return counts;
}

struct Catalog::CountsAhead::State {
  std::filesystem::path file;
  std::optional<FrameSnapshot> snapshot;
  std::optional<KeptCounts> counts;
  std::optional<FrameSnapshot> wordsSnapshot;
  std::unique_ptr<WordRows, WordRowsDeleter> words;

  // On the words thread, until the texts are in `words` or have failed.
  void readWords() {
    try {
      std::unique_ptr<WordRows, WordRowsDeleter> read;
      wordsSnapshot->readWith([&](sqlite3* db) { read = readWordRows(file, db); });
      words = std::move(read);
    } catch (const std::exception&) {
      // Ignored on purpose: the catalog then reads the texts itself.
    }
  }

  // On the thread, until the counts are in `counts` or have failed.
  void read() {
    try {
      KeptCounts read;
      snapshot->readWith([&](sqlite3* db) { read = readCounts(db); });
      counts = std::move(read);
    } catch (const std::exception&) {
      // Ignored on purpose: the catalog then counts the items itself.
    }
  }
};

Catalog::CountsAhead::CountsAhead(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  try {
    state_->snapshot.emplace(file);
    thread_ = std::thread([state = state_.get()] { state->read(); });
  } catch (const std::exception&) {
    // Ignored on purpose, a file that cannot be opened (or no thread): the
    // catalog then counts the items itself.
  }
  try {
    state_->file = file;
    state_->wordsSnapshot.emplace(file);
    wordsThread_ = std::thread([state = state_.get()] { state->readWords(); });
  } catch (const std::exception&) {
    // Ignored on purpose, as above: the catalog then reads the texts itself.
  }
}

Catalog::CountsAhead::~CountsAhead() {
  wait();
  waitWords();
}

void Catalog::CountsAhead::wait() {
  if (thread_.joinable()) thread_.join();
}

void Catalog::CountsAhead::waitWords() {
  if (wordsThread_.joinable()) wordsThread_.join();
}

bool Catalog::adoptCounts(CountsAhead& ahead) {
  ahead.wait();
  CountsAhead::State& state = *ahead.state_;
  if (!state.counts) return false;
  RecursiveMutexLock lock(connectionLock_);
  try {
    // The version the counts stand at, asked first: a commit from now on makes
    // them unknown again; one before shows in the snapshot (a commit of any
    // connection, this one's own migration too).
    noteDataVersion();
    if (!state.snapshot->unchangedSinceRead()) return false;
    keepCounts(std::move(*state.counts));
  } catch (const CatalogError&) {
    // Ignored on purpose: nothing is kept, and the counts are read when asked for.
    return false;
  }
  state.counts.reset();
  countsWanted_ = true;
  settleCounts();
  return true;
}

bool Catalog::adoptWordRows(CountsAhead& ahead) {
  ahead.waitWords();
  CountsAhead::State& state = *ahead.state_;
  if (!state.words) return false;
  RecursiveMutexLock lock(connectionLock_);
  try {
    // As for the counts: a commit from now on marks the rows it changes in
    // the kept texts; one before shows in the snapshot. A transaction open
    // now may have changed rows unmarked: the texts are read again.
    noteDataVersion();
    if (!sqlite3_get_autocommit(db_.get()) || !state.wordsSnapshot->unchangedSinceRead()) return false;
  } catch (const CatalogError&) {
    // Ignored on purpose: nothing is kept, and the texts are read as without.
    return false;
  }
  keepWordRows(std::move(state.words));
  return true;
}

}  // namespace quorvin

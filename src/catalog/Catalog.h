#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/CatalogRecords.h"
#include "platform/Mutex.h"
#include "platform/RecentWrites.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvin {

class ItemStore;
class OrganiserStore;
class PeopleStore;
class ReportStore;
class TrashStore;

// The SQLite catalog of volumes, items, frames, faces, people, tags,
// collections, saved searches and search feedback: the writing connection
// and the pooled read-only ones, the schema and its migrations, the statement
// cache, the kept counts and the transaction rule. The operations live in the
// stores reached through it (items(), people(), organiser(), trash(),
// reports()), thin views that run on these connections under these locks.
// Lock: the recursive mutex `connectionLock_` guards the writing connection:
// every statement primitive takes it, and every multi-statement operation
// holds it throughout, so no statement of another thread can land inside an
// open transaction; copy() reads through a connection of its own and takes
// only `copying_`, which keeps two copies from sharing one temporary file.
// Long reads (listings, reports, the frame stream) run on read-only
// connections beside the writing one and take neither: `readersLock_` guards
// only the idle ones. `shownLock_` guards the counts as last committed, which
// the count readers take without waiting for `connectionLock_`;
// `wordScanLock_` guards the word matches waiting for a scan of the texts.
class Catalog : public CatalogRecords {
 public:
  using Blob = std::vector<uint8_t>;

  // A failed SQLite call; what() carries the whole message.
  class CatalogError : public std::runtime_error {
   public:
    // What failed below the statement: the disk had no room (SQLITE_FULL),
    // or reading or writing the file failed (SQLITE_IOERR); such a failure
    // may pass, and the same write may then succeed.
    enum class Cause { other, full, io };
    explicit CatalogError(const std::string& message, Cause cause = Cause::other)
        : std::runtime_error(message), cause_(cause) {}
    Cause cause() const { return cause_; }
    // The SQLite result code's cause.
    static Cause causeOf(int resultCode);

   private:
    Cause cause_;
  };

  // The value bound to one "?" parameter.
  class Value {
   public:
    enum class Type { null, text, integer, real, blob };
    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::string v) : type_(Type::text), text_(std::move(v)) {}
    Value(std::string_view v) : type_(Type::text), text_(v) {}
    Value(const char* v) : type_(Type::text), text_(v) {}
    Value(int64_t v) : type_(Type::integer), int_(v) {}
    Value(int v) : type_(Type::integer), int_(v) {}
    Value(double v) : type_(Type::real), real_(v) {}
    Value(Blob v) : type_(Type::blob), blob_(std::move(v)) {}
    // Absent binds NULL.
    Value(const std::optional<std::string>& v) : type_(v ? Type::text : Type::null), text_(v.value_or(std::string())) {}

    Type type() const { return type_; }
    const std::string& text() const { return text_; }
    int64_t integer() const { return int_; }
    double real() const { return real_; }
    const Blob& blob() const { return blob_; }

   private:
    Type type_ = Type::null;
    std::string text_;
    int64_t int_ = 0;
    double real_ = 0;
    Blob blob_;
  };

  // The statement positioned on one result row, read by row mappers.
  class Row {
   public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}
    // Texts are the stored bytes unchanged; NULL gives "".
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    int64_t integer(int column) const;
    std::optional<int64_t> optionalInteger(int column) const;
    double real(int column) const;
    std::vector<float> embedding(int column) const;
    // The blob's bytes and size, valid until the statement moves on.
    std::pair<const void*, size_t> blob(int column) const;
    bool flag(int column) const;
    bool isNull(int column) const;

   private:
    sqlite3_stmt* statement_;
  };

  // Opens or creates the catalog at `path` and brings it to the current schema.
  // Throws std::filesystem::filesystem_error when a folder cannot be made and
  // CatalogError when SQLite fails.
  explicit Catalog(std::filesystem::path path);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& thumbsDir() const { return thumbsDir_; }

  // "catalog-backup.sqlite" beside the catalog file.
  std::filesystem::path backupPath() const;
  void backup();
  // Writes a compacted standalone copy to `destination` through a temporary
  // file beside it, replacing it (and dropping its write-ahead log); the
  // destination is left as it was when the copy fails. The copy is one
  // snapshot read through a read-only connection of its own, so statements
  // of this catalog go on meanwhile. Throws CatalogError, and
  // std::filesystem::filesystem_error for a file error or when the
  // destination is the catalog's own file.
  void copy(const std::filesystem::path& destination);
  // Seconds since the backup file was last written; absent without one.
  std::optional<double> backupAge() const;

  // The operations by subject, each a view of this catalog that runs under
  // its locks: items and frames, people and faces, what the user organises,
  // the trash with the volumes and remote copies, listings and reports.
  ItemStore& items() { return *items_; }
  PeopleStore& people() { return *people_; }
  OrganiserStore& organiser() { return *organiser_; }
  TrashStore& trash() { return *trash_; }
  ReportStore& reports() { return *reports_; }

  // Ids per statement of the writes over lists of ids.
  static constexpr size_t kIDsPerStatement = 500;
  // Runs such a write (markTrashed, deleteItems) one statement's worth of ids at
  // a time and returns the ids whose statement went through, in order; a
  // failure ends it.
  template <class Write>
  static std::vector<int64_t> idsWritten(const std::vector<int64_t>& ids, Write&& write) {
    std::vector<int64_t> written;
    for (size_t start = 0; start < ids.size(); start += kIDsPerStatement) {
      std::vector<int64_t> part(ids.begin() + static_cast<ptrdiff_t>(start),
                                ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), start + kIDsPerStatement)));
      try {
        write(part);
      } catch (const CatalogError&) {
        break;  // the caller tells the failure by the ids missing from the answer
      }
      written.insert(written.end(), part.begin(), part.end());
    }
    return written;
  }

  // The live item with the id, as items().items({id}, false) reads it; from
  // memory when it was read before and neither its row nor the catalog as a
  // whole (a rollback, another connection's commit) changed since.
  std::optional<Item> liveItem(int64_t id);

  // The counts of the items, kept in memory in step with every write to
  // items. A reader on the thread that holds the catalog, or while nobody
  // does, gets them as the connection sees items now; one on another thread
  // while a statement or a transaction runs gets them as last committed,
  // without waiting.
  std::map<std::string, int64_t> countsByKind();
  MediaCounts counts();
  SpeechCounts speechCounts();
  // The number of items in the trash.
  int64_t trashCount();

  // A read-only connection of its own to a catalog file, for reading the live
  // frames (or the counts) while the file is checked or opened elsewhere, that
  // tells afterwards whether another connection has written to the file since.
  // Used from one thread at a time.
  class FrameSnapshot {
   public:
    // Throws CatalogError when the file cannot be opened for reading.
    explicit FrameSnapshot(const std::filesystem::path& file);
    // The frame count, then every live frame as ItemStore::allFrameBlobs
    // hands them, in
    // one read transaction. Throws CatalogError.
    void read(const std::function<void(int64_t frames)>& sized, const FrameBlobConsumer& consumer);
    // Where the frames divide for a read in two parts at once: the frame
    // count, the highest id of the first part and the frames up to it, live
    // or not.
    struct Split {
      int64_t frames = 0;
      int64_t firstLast = 0;
      int64_t firstFrames = 0;
    };
    // In one read transaction: the split, handed to `split` before any row,
    // then the live frames of the first part as read hands them, or every
    // live frame when `split` declines the parts. Throws CatalogError.
    void readFirstPart(const std::function<bool(const Split& split)>& split, const FrameBlobConsumer& consumer);
    // In one read transaction: the live frames with ids above `after`, as
    // read hands them. Throws CatalogError.
    void readAfter(int64_t after, const FrameBlobConsumer& consumer);
    // The body's statements on the connection, in one read transaction, as
    // read's. Throws CatalogError.
    void readWith(const std::function<void(sqlite3* db)>& body);
    // After a read: the same file is at the path and no connection has
    // committed a write to it since the read.
    bool unchangedSinceRead();

   private:
    struct Close {
      void operator()(sqlite3* db) const;
    };
    static int64_t dataVersionOf(sqlite3* db);
    std::filesystem::path file_;
    std::unique_ptr<sqlite3, Close> db_;
    int64_t dataVersion_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool read_ = false;
  };

  // The counts of the items, and the word match's texts, each read on a
  // connection and a thread of their own from construction on (while the
  // file is checked, before a catalog opens it), for adoptCounts and
  // prepareWordRows. A file that cannot be read leaves none. No lock: each
  // thread alone touches its part of the state until wait() (the counts) or
  // waitWords() (the texts) has joined it.
  class CountsAhead {
   public:
    explicit CountsAhead(const std::filesystem::path& file);
    ~CountsAhead();
    CountsAhead(const CountsAhead&) = delete;
    CountsAhead& operator=(const CountsAhead&) = delete;
    // Until the counts are read, or have failed.
    void wait();
    // Until the texts are read, or have failed.
    void waitWords();

   private:
    friend class Catalog;
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
    std::thread wordsThread_;
  };
  // Keeps the counts read ahead as this connection's, after they are read,
  // when no connection has written to the file since; false (and nothing
  // kept) otherwise.
  bool adoptCounts(CountsAhead& ahead);

  // Live items matching at least one word in path, recognised text, transcript,
  // tag or place; most words matched first, then newest, then by id. Served
  // from texts kept in memory (CatalogWords.cpp).
  std::vector<MatchedItem> itemsMatchingAny(const std::vector<std::string>& words, const std::optional<Kind>& kind,
                                            int64_t limit, const std::optional<std::string>& source);
  // Reads the word match's texts ahead of the first match, on a connection
  // of its own so that other statements go on meanwhile, and keeps them
  // unless an outside write or a rollback came in between (the rows written
  // meanwhile are read again by the next match). A word match that arrives
  // meanwhile waits for it. Throws CatalogError; the first match then reads
  // the texts itself. Given texts read ahead, keeps those instead when no
  // connection has written to the file since they were read.
  void prepareWordRows(CountsAhead* ahead = nullptr);

  // Embedding format: little-endian float32 values, no header.
  static Blob encodeEmbedding(const std::vector<float>& values);
  static std::vector<float> decodeEmbedding(const void* bytes, size_t count);

 private:
  friend struct CatalogTestAccess;
  friend class ItemStore;
  friend class OrganiserStore;
  friend class PeopleStore;
  friend class ReportStore;
  friend class TrashStore;

  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  // A prepared statement kept for reuse; busy while a call steps it.
  // What a statement writes that a kept answer depends on, noted by the
  // authorizer while the statement is prepared.
  enum Writes : unsigned { writesPeople = 1u, writesItems = 2u, writesSchema = 4u };
  struct CachedStatement {
    std::unique_ptr<sqlite3_stmt, Finalizer> handle;
    unsigned writes = 0;
    bool busy = false;
    uint64_t lastUse = 0;
  };
  // The statement of `sql` for one call: the cached one, or a fresh one when
  // that is busy (a call nested in another's rows). Leaving it resets it and
  // clears its bindings, so no read stays open; a fresh one is finalized.
  class Prepared {
   public:
    Prepared(Catalog& catalog, const std::string& sql) QUORVIN_REQUIRES(catalog.connectionLock_);
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    unsigned writes() const { return writes_; }

   private:
    sqlite3_stmt* statement_ = nullptr;
    unsigned writes_ = 0;
    CachedStatement* cached_ = nullptr;
  };
  // Statements kept at most; the least recently used idle one goes first.
  static constexpr size_t kCachedStatements = 128;
  sqlite3_stmt* prepareStatement(const std::string& sql, unsigned& writes) QUORVIN_REQUIRES(connectionLock_);
  // The connection's hooks: the authorizer notes what statements write, a
  // rollback drops what is kept.
  void installHooks();
  static int authorize(void* self, int action, const char* a, const char* b, const char*, const char*);
  // Marks kept answers stale after a statement that wrote what they read.
  void wrote(unsigned writes) QUORVIN_REQUIRES(connectionLock_);
  // Drops kept answers when another connection committed since the last
  // look; asks the connection only when the catalog's files were written lately.
  void noteOutsideWrites() QUORVIN_REQUIRES(connectionLock_);
  // The same, asking the connection whatever the files' writes.
  void noteDataVersion() QUORVIN_REQUIRES(connectionLock_);
  void dropKeptAnswers() QUORVIN_REQUIRES(connectionLock_);

  // Prepares, binds and steps one statement on the connection, handing each
  // row to onRow; throws CatalogError. Takes no lock.
  static void step(sqlite3* db, const std::string& sql, const std::vector<Value>& values,
                   const std::function<void(const Row&)>& onRow);
  // Binds the values to a prepared statement and steps it; throws CatalogError.
  static void bindAndStep(sqlite3* db, sqlite3_stmt* statement, const std::vector<Value>& values,
                          const std::function<void(const Row&)>& onRow);

  // A read-only connection of the pool, lent to one call and given back when
  // it ends; the pool keeps every connection it opened (as many as reads ran
  // at once) for the catalog's life.
  class Reader {
   public:
    explicit Reader(Catalog& catalog);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Absent when the catalog reads on its writing connection instead.
    sqlite3* get() const { return db_.get(); }

   private:
    Catalog& catalog_;
    std::unique_ptr<sqlite3, Closer> db_;
  };
  // How long any connection of the catalog waits for a lock another holds.
  static constexpr int kBusyMilliseconds = 5000;
  // Lets reads use the pool once the file is known to be in WAL mode.
  void enableReaders();
  // Tag of the primitives that read on a pooled connection.
  struct Snapshot {};
  static constexpr Snapshot kSnapshot{};

  // Statement primitives; each takes `connectionLock_`, but the Snapshot ones, which read
  // a committed snapshot on a pooled connection without it (on the writing
  // connection for a thread inside a transaction, which must see its own
  // writes, or when the file is not in WAL mode).
  void each(Snapshot, const std::string& sql, const std::vector<Value>& values,
            const std::function<void(const Row&)>& onRow);
  template <class Mapper>
  auto query(Snapshot, const std::string& sql, const std::vector<Value>& values, Mapper&& mapper)
      -> std::vector<decltype(mapper(std::declval<const Row&>()))> {
    std::vector<decltype(mapper(std::declval<const Row&>()))> rows;
    each(kSnapshot, sql, values, [&](const Row& row) { rows.push_back(mapper(row)); });
    return rows;
  }
  void exec(const std::string& sql);
  void run(const std::string& sql, const std::vector<Value>& values);
  void each(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& onRow);
  template <class Mapper>
  auto query(const std::string& sql, const std::vector<Value>& values, Mapper&& mapper)
      -> std::vector<decltype(mapper(std::declval<const Row&>()))> {
    std::vector<decltype(mapper(std::declval<const Row&>()))> rows;
    each(sql, values, [&](const Row& row) { rows.push_back(mapper(row)); });
    return rows;
  }
  // The first row mapped; absent when there is none.
  template <class Mapper>
  auto queryFirst(const std::string& sql, const std::vector<Value>& values, Mapper&& mapper)
      -> std::optional<decltype(mapper(std::declval<const Row&>()))> {
    std::optional<decltype(mapper(std::declval<const Row&>()))> first;
    each(sql, values, [&](const Row& row) {
      if (!first) first = mapper(row);
    });
    return first;
  }
  // Row id of the last insert; call while holding `connectionLock_`.
  int64_t lastInsertRowID();

  // BEGIN, body, COMMIT; on any failure ROLLBACK and rethrow the first error.
  // A step that must not commit on its own checks inTransaction().
  template <class Body>
  auto transaction(Body&& body) -> decltype(body()) {
    RecursiveMutexLock lock(connectionLock_);
    exec("BEGIN");
    struct Inside {
      std::atomic<std::thread::id>& thread;
      ~Inside() { thread.store(std::thread::id()); }
    } inside{transactionThread_};
    transactionThread_.store(std::this_thread::get_id());
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        exec("COMMIT");
      } else {
        auto result = body();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      // Passed on to the caller, after the transaction is undone.
      rollbackQuietly();
      throw;
    }
  }
  // ROLLBACK inside transaction(); a failure is logged only when it leaves
  // the transaction open.
  void rollbackQuietly();
  // This thread is inside transaction() and SQLite's transaction is open.
  bool inTransaction();

  // Schema and migrations: the schema scripts and every later step, in order.
  void migrate();
  bool probe(const std::string& sql);

  // One column of items: how mapItem reads it into an Item and how
  // upsertItem binds it from a NewItem. A column without a reader is not
  // selected; one without a binder keeps its default on insert.
  struct ItemColumn {
    const char* name;
    void (*read)(const Row& row, int column, Item& item);
    Value (*bind)(const NewItem& item, double now);
  };
  // The columns of items the catalog reads and writes, in table order.
  static std::span<const ItemColumn> itemColumns();
  // "SELECT " + the columns mapItem reads, in its order, + " FROM items" + tail.
  static std::string selectItems(const std::string& tail);
  static Item mapItem(const Row& row);
  // The statement upsertItem inserts the row with, and its values in order.
  static const std::string& insertItemSQL();
  static std::vector<Value> insertItemValues(const NewItem& item, double now);

  static Volume mapVolume(const Row& row);
  static Frame mapFrame(const Row& row);

  // The live frames with their blobs: frame id, item id, ts, embedding.
  static const char* const kLiveFramesSQL;

  // Helpers of the stores.
  // "?,?,...,?" with one mark per value.
  static std::string placeholderList(size_t count);
  // Runs `sqlPrefix` + marks + ")" over consecutive chunks of at most 500 ids,
  // `leading` bound before each chunk's ids; stops at the first failure.
  void runInChunks(const std::string& sqlPrefix, const std::vector<Value>& leading, const std::vector<int64_t>& ids);
  static std::vector<Value> idValues(const std::vector<int64_t>& ids);
  // Column 1 by column 0 of `sqlPrefix` + marks + ")" over the ids; no
  // statement for no ids.
  std::unordered_map<int64_t, std::string> textByID(const std::string& sqlPrefix, const std::vector<int64_t>& ids);
  // Appends " AND id IN (?,...)" to sql and the ids to values; a set of more
  // than kIDsPerStatement ids goes as one JSON array.
  static void appendIDs(std::string& sql, std::vector<Value>& values, const std::unordered_set<int64_t>& ids);
  // The current time in seconds since 1970.
  static double currentTime();
  static std::string lastPathComponent(const std::string& path);

  std::unique_ptr<sqlite3, Closer> db_;
  RecursiveMutex connectionLock_;
  Mutex copying_;
  // The thread inside transaction(), none outside one.
  std::atomic<std::thread::id> transactionThread_;
  Mutex readersLock_;
  bool readers_ QUORVIN_GUARDED_BY(readersLock_) = false;
  std::vector<std::unique_ptr<sqlite3, Closer>> idleReaders_ QUORVIN_GUARDED_BY(readersLock_);
  // Under connectionLock_; declared after db_, so they are finalized before it closes.
  std::unordered_map<std::string, CachedStatement> statements_ QUORVIN_GUARDED_BY(connectionLock_);
  uint64_t statementUses_ QUORVIN_GUARDED_BY(connectionLock_) = 0;
  // The authorizer's notes for the statement being prepared.
  unsigned preparing_ QUORVIN_GUARDED_BY(connectionLock_) = 0;
  int64_t dataVersion_ QUORVIN_GUARDED_BY(connectionLock_) = -1;
  // The last peopleNames answer, while no people, face or item liveness changed.
  struct KnownPeople {
    int64_t minFaces = 0;
    int64_t limit = 0;
    std::vector<PersonName> names;
  };
  std::optional<KnownPeople> knownPeople_ QUORVIN_GUARDED_BY(connectionLock_);
  // The counts that countsByKind, counts, speechCounts and trashCount answer.
  struct KeptCounts {
    std::map<std::string, int64_t> byKind;  // live items by kind; no kind with none
    SpeechCounts speech;
    int64_t trashed = 0;
  };
  // Where the columns the counts read stand in items (-1: missing).
  struct CountedColumns {
    int kind = -1, goneAt = -1, duration = -1, speech = -1;
  };
  // As the connection sees items now, moved by the pre-update hook; absent
  // when unknown (not read yet, or after a rollback, a failed write, a
  // schema change or another connection's commit).
  std::optional<KeptCounts> counted_ QUORVIN_GUARDED_BY(connectionLock_);
  CountedColumns countedColumns_ QUORVIN_GUARDED_BY(connectionLock_);
  bool countsWanted_ QUORVIN_GUARDED_BY(connectionLock_) = false;  // a reader asked: keep them known
  bool countsMoved_ QUORVIN_GUARDED_BY(connectionLock_) = false;   // changed since last shown
  bool recounting_ QUORVIN_GUARDED_BY(connectionLock_) = false;
  // counted_ as of the last time no transaction was open.
  std::optional<KeptCounts> shown_ QUORVIN_GUARDED_BY(shownLock_);
  Mutex shownLock_;
  // liveItem's answers (none: no live item), filled under connectionLock_ and
  // dropped with the row's change or with every kept answer; at most kKeptItems.
  Mutex keptItemsLock_;
  std::unordered_map<int64_t, std::optional<Item>> keptItems_ QUORVIN_GUARDED_BY(keptItemsLock_);
  void forgetKeptItem(int64_t id);
  void forgetKeptItems();
  void dropKeptCounts() QUORVIN_REQUIRES(connectionLock_);
  // The counts now: the kept ones, else read from items.
  KeptCounts keptCounts();
  KeptCounts currentCounts() QUORVIN_REQUIRES(connectionLock_);
  void recountItems() QUORVIN_REQUIRES(connectionLock_);
  // Keeps the counts and where their columns stand now.
  void keepCounts(KeptCounts counts) QUORVIN_REQUIRES(connectionLock_);
  // The counts in one pass over items on the connection. Takes no lock.
  static KeptCounts readCounts(sqlite3* db);
  // One row of items about to change (op as the pre-update hook gives it).
  void countRowChange(sqlite3* db, int op) QUORVIN_REQUIRES(connectionLock_);
  // After a statement primitive: outside a transaction, counts made unknown
  // are read again (once a reader wants them) and moved ones are shown.
  void settleCounts() QUORVIN_REQUIRES(connectionLock_);
  // The word match's texts of the live items (CatalogWords.cpp), kept in
  // step by the pre-update hook and read again after a rollback.
  struct WordRows;
  struct WordRowsDeleter {
    void operator()(WordRows* rows) const;
  };
  std::unique_ptr<WordRows, WordRowsDeleter> words_;
  // The texts of every live item, read on db (in a read transaction on the
  // file; null for one of their own) and on connections of their own beside
  // it. Throws CatalogError.
  static std::unique_ptr<WordRows, WordRowsDeleter> readWordRows(const std::filesystem::path& file, sqlite3* db);
  // Keeps the texts read ahead, when read and no connection has written to
  // the file since and no transaction is open; false (nothing kept) otherwise.
  bool adoptWordRows(CountsAhead& ahead) QUORVIN_EXCLUDES(connectionLock_);
  // Keeps rows read as the file stands now as the loaded texts.
  void keepWordRows(std::unique_ptr<WordRows, WordRowsDeleter> rows) QUORVIN_REQUIRES(connectionLock_);
  // While prepareWordRows reads on a connection of its own: the items whose
  // rows changed meanwhile, and whether an outside write or a rollback
  // spoilt the read. wordsRead_ is held for the whole of prepareWordRows
  // (taken before connectionLock_, never after), and wordsReadRunning_ says so to the
  // word match, which then waits for it.
  bool wordsReading_ QUORVIN_GUARDED_BY(connectionLock_) = false;
  bool wordsSpoilt_ QUORVIN_GUARDED_BY(connectionLock_) = false;
  std::unordered_set<int64_t> wordsChangedMeanwhile_ QUORVIN_GUARDED_BY(connectionLock_);
  Mutex wordsRead_;
  std::atomic<bool> wordsReadRunning_{false};
  // Word matches that arrive together share one scan of the texts: a scan
  // takes every match waiting on the same texts as it starts, and the ones
  // that come meanwhile wait for the next. A scan tests wordScanBlockRows_
  // rows against every match in turn before it goes on, so that their texts
  // are still in the processor's cache for the matches after the first.
  // wordScanStarts_, when set (by tests), is called as a scan starts with its
  // number of matches.
  struct WordScan;
  Mutex wordScanLock_;
  std::condition_variable wordScanEnded_;
  std::vector<WordScan*> wordScansWaiting_ QUORVIN_GUARDED_BY(wordScanLock_);
  bool wordScanRunning_ QUORVIN_GUARDED_BY(wordScanLock_) = false;
  size_t wordScanBlockRows_ = 4096;
  // The widest step of the needle search, in bytes (64, 32, or less for one
  // byte at a time), for every catalog; set by tests.
  static void widestWordScan(size_t bytes);
  std::function<void(size_t matches)> wordScanStarts_;
  // Scans the texts for `mine`, alone or beside the others waiting.
  void scanWords(WordScan& mine) QUORVIN_EXCLUDES(wordScanLock_);
  static void beforeRowChange(void* self, sqlite3* db, int op, const char* database, const char* table, long long key,
                              long long newKey);
  void changedItemRow(int64_t id) QUORVIN_REQUIRES(connectionLock_);
  void dropWordRows() QUORVIN_REQUIRES(connectionLock_);
  // Reads what changed since the last search, or everything the first time.
  void refreshWordRows();
  std::filesystem::path path_;
  std::filesystem::path thumbsDir_;
  // Whether the catalog's files were written lately, by this connection or another.
  RecentWrites fileWrites_;
  std::unique_ptr<ItemStore> items_;
  std::unique_ptr<PeopleStore> people_;
  std::unique_ptr<OrganiserStore> organiser_;
  std::unique_ptr<TrashStore> trash_;
  std::unique_ptr<ReportStore> reports_;
};

}  // namespace quorvin

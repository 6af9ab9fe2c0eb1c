#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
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

// The SQLite catalog of volumes, items, frames, faces, people, tags,
// collections, saved searches and search feedback, over one connection.
// Lock: the recursive mutex `tx_` is taken by every statement primitive and
// held for the whole of every multi-statement operation, so no statement of
// another thread can land inside an open transaction; copy() reads through a
// connection of its own and takes only `copying_`, which keeps two copies from
// sharing one temporary file. Long reads (listings, reports, the frame stream)
// run on read-only connections beside the writing one and take neither:
// `readersLock_` guards only the idle ones. `shownLock_` guards the counts as
// last committed, which the count readers take without waiting for `tx_`.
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

  // Volumes and items (CatalogItems.cpp).

  // Records the volume as seen now; an absent mount path marks it offline.
  void upsertVolume(const std::string& uuid, const std::string& name, const std::optional<std::string>& mountPath);
  // Moves every item of `from` to `to` in one transaction and drops `from`.
  // A live target row at the same path wins; a trashed one gives way to a live
  // source item. Item ids do not change. Nothing happens when from == to.
  void remapVolume(const std::string& from, const std::string& to, const std::string& name,
                   const std::string& mountPath);
  // Deletes the volume and all its items, trashed ones included; returns their ids.
  std::vector<int64_t> deleteVolume(const std::string& uuid);
  void setVolumeOffline(const std::string& uuid);
  // Every known volume by name, with the count of its live items.
  std::vector<Volume> volumes();

  // The live item at the path, if any.
  std::optional<ItemSignature> itemSignature(const std::string& volumeUUID, const std::string& relativePath);
  // The live items of the volume by path, in one statement.
  std::unordered_map<std::string, ItemSignature> itemSignatures(const std::string& volumeUUID);
  // Replaces any row at the path (and all that hangs on it) by a new item with
  // its frames, in one transaction; returns the new item id.
  int64_t upsertItem(const NewItem& item);
  // A new modification time for an item whose content did not change; the
  // row and all that hangs on it stay.
  void setMtime(int64_t itemID, double mtime);
  std::vector<ItemPath> itemPaths(const std::string& volumeUUID);
  // The ids of the live items of the volume below the folder (not at it),
  // matching whole path components byte for byte, in id order.
  std::vector<int64_t> liveIDsBelow(const std::string& volumeUUID, const std::string& folder);
  // Deletes every item of the volume at the folder `pathPrefix` or below it,
  // trashed or not, matching whole path components byte for byte; returns their ids.
  std::vector<int64_t> deleteItems(const std::string& volumeUUID, const std::string& pathPrefix);
  // Deletes in statements of at most kIDsPerStatement ids, stopping at the first failure.
  void deleteItems(const std::vector<int64_t>& ids);
  // Records non-media files in one transaction: an unchanged file (mtime within
  // 1 s, same size) keeps its row and leaves the trash; others get a new row.
  void upsertOthers(const std::string& volumeUUID, const std::vector<OtherFile>& files);

  // Trash and remote rows (CatalogTrash.cpp).

  // Moves the live ones among the items to the trash, all with one time, in
  // statements of at most kIDsPerStatement ids, stopping at the first failure.
  void markTrashed(const std::vector<int64_t>& ids);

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
        break;
      }
      written.insert(written.end(), part.begin(), part.end());
    }
    return written;
  }
  // The trash, most recently trashed first.
  std::vector<TrashedItem> trashedItems();
  // The number of items in the trash.
  int64_t trashCount();
  std::optional<TrashedItem> trashedItem(const std::string& volumeUUID, const std::string& relativePath);
  // Takes the item out of the trash; true only when this call did (two that
  // overlap cannot both bring it back).
  bool restore(int64_t id);
  // Gives the item a new path on its volume; a taken path throws.
  void moveItem(int64_t id, const std::string& to);
  // Remote copies of the volume by remote key, trashed ones included; of
  // several items with one key, the newest.
  std::map<std::string, RemoteRow> remoteItems(const std::string& volumeUUID);
  // The remote copies of the volume whose remote key a newer item of the
  // volume holds as well (a file imported again under another path), in id order.
  std::vector<int64_t> supersededRemoteItems(const std::string& volumeUUID);
  // Marks the item as a remote copy; a pending hash or source becomes "none".
  void setRemote(int64_t itemID, const std::string& remote);
  // Remote keys of those of the ids that are remote copies.
  std::unordered_map<int64_t, std::string> remotes(const std::vector<int64_t>& ids);

  // Filters, lookups and work lists (CatalogFilters.cpp).

  // Extensions of the families "doc", "archive", "audio" and "design".
  static const std::map<std::string, std::vector<std::string>>& formatFamilies();
  // An SQL condition over items for a family name, "other", or one extension
  // (kept to its Unicode letters and numbers; none left gives "1=1").
  static std::string formatCondition(const std::string& format);
  // Ids of the live items passing every given criterion (dates inclusive);
  // absent when no criterion is given.
  std::optional<std::unordered_set<int64_t>> itemIDs(const std::optional<double>& from, const std::optional<double>& to,
                                                     const std::optional<std::string>& volumeUUID,
                                                     const std::optional<DurationRange>& duration,
                                                     const std::optional<std::string>& place,
                                                     const std::optional<std::string>& format);
  // Ids of every item with the source class, trashed ones included.
  std::unordered_set<int64_t> itemIDsFromSource(const std::string& source);
  std::vector<Item> items(const std::vector<int64_t>& ids, bool includeTrashed);
  // The live item with the id, as items({id}, false) reads it; from memory
  // when it was read before and neither its row nor the catalog as a whole
  // (a rollback, another connection's commit) changed since.
  std::optional<Item> liveItem(int64_t id);
  std::unordered_map<int64_t, std::string> contentHashes(const std::vector<int64_t>& ids);
  // Every item with the hash, newest first; none for either hash marker.
  std::vector<Item> copies(const std::string& hash);
  // The frames of some item with the hash.
  std::vector<Frame> frames(const std::string& hash);
  // The item's frames in increasing ts.
  std::vector<Frame> frames(int64_t itemID);
  // The counts of the items (countsByKind, counts, speechCounts, trashCount)
  // are kept in memory in step with every write to items. A reader on the
  // thread that holds the catalog, or while nobody does, gets them as the
  // connection sees items now; one on another thread while a statement or a
  // transaction runs gets them as last committed, without waiting.
  std::map<std::string, int64_t> countsByKind();
  MediaCounts counts();
  // Live photos and videos per local year of their mtime, newest year first.
  std::vector<YearCount> yearCounts();
  // Hands every frame of the live items with its embedding blob as stored
  // (bytes valid only during the call) to `consumer` while stepping, for a
  // reader that copies them straight into place; the consumer runs inside the
  // statement and must not call the catalog. The frames are one committed
  // snapshot read beside the writing connection, so writes go on meanwhile.
  using FrameBlobConsumer =
      std::function<void(int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t size)>;
  void allFrameBlobs(const FrameBlobConsumer& consumer);
  // The number of stored frames, of live and trashed items.
  int64_t frameCount();

  // A read-only connection of its own to a catalog file, for reading the live
  // frames while the file is checked or opened elsewhere, that tells
  // afterwards whether another connection has written to the file since.
  // Used from one thread at a time.
  class FrameSnapshot {
   public:
    // Throws CatalogError when the file cannot be opened for reading.
    explicit FrameSnapshot(const std::filesystem::path& file);
    // The frame count, then every live frame as allFrameBlobs hands them, in
    // one read transaction. Throws CatalogError.
    void read(const std::function<void(int64_t frames)>& sized, const FrameBlobConsumer& consumer);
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

  // Work lists of facts filled in later, and their setters.
  // "" is stored as kHashMarkers.none (no hash).
  void setContentHash(int64_t itemID, const std::string& hash);
  // A duration that is not above 0 (NaN included) is stored as kDurationMarkers.none.
  void setDuration(int64_t itemID, double seconds);
  void setDevice(int64_t itemID, const std::string& device, const std::string& source);
  // Pending positions with ids above afterID, in increasing id.
  std::vector<Item> itemsWithoutGPS(int64_t afterID, int64_t limit);
  void setPlace(int64_t itemID, const std::string& gps, const std::string& place);
  // The hash, duration and device lists in increasing id from above afterID,
  // and the speech list (newest first, then larger id first) from below the
  // video (beforeMtime, beforeID), so that a pass can page past items it
  // leaves pending.
  std::vector<Item> itemsWithoutHash(int64_t afterID, int64_t limit);
  std::vector<Item> videosWithoutDuration(int64_t afterID, int64_t limit);
  std::vector<Item> itemsWithoutDevice(int64_t afterID, int64_t limit);
  std::vector<Item> videosWithoutSpeech(double beforeMtime, int64_t beforeID, int64_t limit);
  // "" is stored as kSpeechMarkers.none (nothing heard).
  void setSpeech(int64_t itemID, const std::string& text);
  // Every live video, newest first.
  std::vector<Item> videoItems();

  // Listings, reports and word search (CatalogListings.cpp).

  // Live items in the given order; without a kind, never files of kind other.
  // An empty id set gives an empty list.
  std::vector<Item> newestItems(const std::optional<Kind>& kind, int64_t limit,
                                const std::optional<std::string>& source,
                                const std::optional<std::unordered_set<int64_t>>& ids, Order order);
  // People with a face in the item, named ones first.
  std::vector<PersonInItem> peopleIn(int64_t itemID);
  // Empty texts for a missing item.
  ItemText readText(int64_t itemID);
  std::vector<PlaceCount> placeCounts();
  SpeechCounts speechCounts();
  // Duplicate groups, most bytes to free first.
  std::vector<DuplicateGroup> duplicateGroups(int64_t limit);
  DuplicateTotals duplicateTotals();
  // Groups by local day and place of at least minItems items, newest day first.
  std::vector<Event> events(int64_t minItems, int64_t limit);
  // Per volume, the live local hashed media without a copy on another volume.
  std::vector<UnbackedVolume> unbacked();
  // Their ids, on every volume for "all".
  std::unordered_set<int64_t> unbackedIDs(const std::string& volume);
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
  // the texts itself.
  void prepareWordRows();
  // Live items matching every word in path, recognised text or transcript;
  // those whose name holds every word first, then newest.
  std::vector<Item> itemsMatching(const std::vector<std::string>& words, const std::optional<Kind>& kind, int64_t limit,
                                  const std::optional<std::string>& source,
                                  const std::optional<std::unordered_set<int64_t>>& ids);

  // Tags (CatalogTags.cpp).

  // Gives the listed items the catalog holds the tag, in one transaction;
  // ids it lacks are skipped.
  void addTag(const std::string& tag, const std::vector<int64_t>& items);
  // Without a list, from every item, trashed ones included; a list in one
  // transaction.
  void removeTag(const std::string& tag, const std::optional<std::vector<int64_t>>& items);
  // Gives every item with `from` the tag `to` and drops `from`; merges into an
  // existing tag; a change of A-Z case only changes nothing.
  void renameTag(const std::string& from, const std::string& to);
  // Tags of live items, most used first, then by tag ignoring A-Z case.
  std::vector<TagCount> tagCounts();
  // Tags per item in tag order; items without tags have no entry.
  std::unordered_map<int64_t, std::vector<std::string>> tags(const std::vector<int64_t>& ids);
  // Place names per item; items without a place have no entry.
  std::unordered_map<int64_t, std::string> places(const std::vector<int64_t>& ids);
  // Live items with the tag, newest first.
  std::vector<int64_t> itemIDsTagged(const std::string& tag, int64_t limit);

  // Faces and people (CatalogPeople.cpp).
  // Stores a face (the box with a positive size) and returns its id.
  int64_t addFace(int64_t itemID, int64_t personID, double ts, Box box, double quality,
                  const std::vector<float>& embedding);
  // A new unnamed person; returns its id.
  int64_t newPerson();
  void setPersonName(int64_t personID, const std::string& name);
  // Sets the cover while none is chosen, and only to a face of that person.
  void setPersonCover(int64_t personID, int64_t faceID);
  // Records two people as different, stored as (smaller, larger).
  void markNotSame(int64_t a, int64_t b);
  // Moves every face of source to target and deletes source, in one
  // transaction. Merging a person into itself changes nothing and returns an
  // empty undo.
  MergeUndo mergePeople(int64_t source, int64_t target);
  // In one transaction, moves the remembered faces that still exist to a new
  // unnamed person and returns its id; absent, and nothing made, when none of
  // them is left.
  std::optional<int64_t> unmerge(const MergeUndo& undo);
  // Deletes the person's faces and the person in one transaction; returns the
  // ids of the faces it deleted.
  std::vector<int64_t> deletePerson(int64_t personID);
  // The person has a row (with or without faces).
  bool hasPerson(int64_t personID);
  // People with at least minFaces faces on live items, named ones first,
  // then by the number of items showing them.
  std::vector<Person> people(int64_t minFaces, int64_t limit);
  // The ids and names of those people in that order (ties by id), without
  // their counts and covers: what a search needs to find names in a query.
  std::vector<PersonName> peopleNames(int64_t minFaces, int64_t limit);
  // Every stored face, those on items in the trash too.
  std::vector<FaceEmbedding> allFaceEmbeddings();
  // Live items showing the person, newest first.
  std::vector<Item> itemsOf(int64_t personID, int64_t limit);
  std::unordered_set<int64_t> itemIDs(int64_t personID);
  // The largest face id, 0 without faces.
  int64_t maxFaceID();
  // The person's faces, best quality first.
  std::vector<FaceOnItem> faces(int64_t personID, int64_t limit);
  std::optional<Face> face(int64_t faceID);
  std::set<std::pair<int64_t, int64_t>> notSamePairs();

  // Collections and saved searches (CatalogCollections.cpp).
  // Collection names are unique ignoring case (Unicode case folding).
  // Every collection, by sort value and then name ignoring case.
  std::vector<Collection> collections();
  // The new collection's id after its last sibling; taken when another
  // collection has the name. The parent need not have a row; loop (nothing
  // stored) when such a parent's id or chain leads to the new row's own id.
  std::variant<int64_t, CollectionRefusal> createCollection(const std::string& name, std::optional<int64_t> parent);
  // Taken when another collection has the name; none when the update ran,
  // also when no collection has that id.
  std::optional<CollectionRefusal> renameCollection(int64_t id, const std::string& name);
  // Loop when the parent is the collection itself or lies below it (or on a
  // damaged, looping chain); none when the update ran, also when no
  // collection has that id. A parent without a row is accepted.
  std::optional<CollectionRefusal> moveCollection(int64_t id, std::optional<int64_t> parent, double sort);
  // Deletes the collection and its memberships; its children move up.
  void deleteCollection(int64_t id);
  // Adds the listed items the catalog holds in one transaction (ids it lacks
  // are skipped); items already in it keep their added time. Throws the
  // foreign key's error when no collection has that id and an item is added.
  void addToCollection(int64_t id, const std::vector<int64_t>& items);
  // In one transaction.
  void removeFromCollection(int64_t id, const std::vector<int64_t>& items);
  // Live members, added last first.
  std::vector<int64_t> collectionItemIDs(int64_t id, int64_t limit);
  // Newest first.
  std::vector<SavedSearch> savedSearches();
  // Stores the search, replacing one with byte-equal query and filters.
  void saveSearch(const std::string& query, const std::string& filters);
  void deleteSavedSearch(int64_t id);

  // Search feedback (CatalogFeedback.cpp).
  // Replaces the judgement of that query text (byte for byte) and item, in
  // one transaction.
  void addFeedback(const std::string& query, const std::vector<float>& embedding, int64_t itemID, int64_t signal);
  // The same for each listed item the catalog holds, all in one transaction;
  // ids it lacks are skipped.
  void addFeedback(const std::string& query, const std::vector<float>& embedding, const std::vector<int64_t>& itemIDs,
                   int64_t signal);
  // Every row, those of items in the trash too.
  std::vector<Feedback> allFeedback();
  void clearFeedback();

  // Embedding format: little-endian float32 values, no header.
  static Blob encodeEmbedding(const std::vector<float>& values);
  static std::vector<float> decodeEmbedding(const void* bytes, size_t count);

 private:
  friend struct CatalogTestAccess;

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
    Prepared(Catalog& catalog, const std::string& sql) QUORVIN_REQUIRES(catalog.tx_);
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
  sqlite3_stmt* prepareStatement(const std::string& sql, unsigned& writes) QUORVIN_REQUIRES(tx_);
  // The connection's hooks: the authorizer notes what statements write, a
  // rollback drops what is kept.
  void installHooks();
  static int authorize(void* self, int action, const char* a, const char* b, const char*, const char*);
  // Marks kept answers stale after a statement that wrote what they read.
  void wrote(unsigned writes) QUORVIN_REQUIRES(tx_);
  // Drops kept answers when another connection committed since the last
  // look; asks the connection only when the catalog's files were written lately.
  void noteOutsideWrites() QUORVIN_REQUIRES(tx_);
  void dropKeptAnswers() QUORVIN_REQUIRES(tx_);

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

  // Statement primitives; each takes `tx`, but the Snapshot ones, which read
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
  // Row id of the last insert; call while holding `tx`.
  int64_t lastInsertRowID();

  // BEGIN, body, COMMIT; on any failure ROLLBACK and rethrow the first error.
  template <class Body>
  auto transaction(Body&& body) -> decltype(body()) {
    RecursiveMutexLock lock(tx_);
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
      rollbackQuietly();
      throw;
    }
  }
  void rollbackQuietly();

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

  // Helpers of volumes, items, trash, filters, listings and tags.
  // "?,?,...,?" with one mark per value.
  static std::string placeholderList(size_t count);
  // Runs `sqlPrefix` + marks + ")" over consecutive chunks of at most 500 ids,
  // `leading` bound before each chunk's ids; stops at the first failure.
  void runInChunks(const std::string& sqlPrefix, const std::vector<Value>& leading, const std::vector<int64_t>& ids);
  static std::vector<Value> idValues(const std::vector<int64_t>& ids);
  // Column 1 by column 0 of `sqlPrefix` + marks + ")" over the ids; no
  // statement for no ids.
  std::unordered_map<int64_t, std::string> textByID(const std::string& sqlPrefix, const std::vector<int64_t>& ids);
  // The current time in seconds since 1970.
  static double currentTime();
  static std::string lastPathComponent(const std::string& path);
  static TrashedItem mapTrashedItem(const Row& row);
  // Every collection's id, name, parent and sort, without counts or covers:
  // what the collection writes check.
  std::vector<Collection> collectionTree();
  static std::string sortTerm(Order order);
  // Appends " AND id IN (?,...)" to sql and the ids to values; a set of more
  // than kIDsPerStatement ids goes as one JSON array.
  static void appendIDs(std::string& sql, std::vector<Value>& values, const std::unordered_set<int64_t>& ids);

  std::unique_ptr<sqlite3, Closer> db_;
  RecursiveMutex tx_;
  Mutex copying_;
  // The thread inside transaction(), none outside one.
  std::atomic<std::thread::id> transactionThread_;
  Mutex readersLock_;
  bool readers_ QUORVIN_GUARDED_BY(readersLock_) = false;
  std::vector<std::unique_ptr<sqlite3, Closer>> idleReaders_ QUORVIN_GUARDED_BY(readersLock_);
  // Under tx_; declared after db_, so they are finalized before it closes.
  std::unordered_map<std::string, CachedStatement> statements_ QUORVIN_GUARDED_BY(tx_);
  uint64_t statementUses_ QUORVIN_GUARDED_BY(tx_) = 0;
  unsigned preparing_ QUORVIN_GUARDED_BY(tx_) = 0;  // the authorizer's notes for the statement being prepared
  int64_t dataVersion_ QUORVIN_GUARDED_BY(tx_) = -1;
  // The last peopleNames answer, while no people, face or item liveness changed.
  struct KnownPeople {
    int64_t minFaces = 0;
    int64_t limit = 0;
    std::vector<PersonName> names;
  };
  std::optional<KnownPeople> knownPeople_ QUORVIN_GUARDED_BY(tx_);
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
  std::optional<KeptCounts> counted_ QUORVIN_GUARDED_BY(tx_);
  CountedColumns countedColumns_ QUORVIN_GUARDED_BY(tx_);
  bool countsWanted_ QUORVIN_GUARDED_BY(tx_) = false;  // a reader asked: keep them known
  bool countsMoved_ QUORVIN_GUARDED_BY(tx_) = false;   // changed since last shown
  bool recounting_ QUORVIN_GUARDED_BY(tx_) = false;
  // counted_ as of the last time no transaction was open.
  std::optional<KeptCounts> shown_ QUORVIN_GUARDED_BY(shownLock_);
  Mutex shownLock_;
  // liveItem's answers (none: no live item), filled under tx_ and dropped
  // with the row's change or with every kept answer; at most kKeptItems.
  Mutex keptItemsLock_;
  std::unordered_map<int64_t, std::optional<Item>> keptItems_ QUORVIN_GUARDED_BY(keptItemsLock_);
  void forgetKeptItem(int64_t id);
  void forgetKeptItems();
  void dropKeptCounts() QUORVIN_REQUIRES(tx_);
  // The counts now: the kept ones, else read from items.
  KeptCounts keptCounts();
  KeptCounts currentCounts() QUORVIN_REQUIRES(tx_);
  void recountItems() QUORVIN_REQUIRES(tx_);
  // The statements the counts are read with.
  std::map<std::string, int64_t> readCountsByKind() QUORVIN_REQUIRES(tx_);
  SpeechCounts readSpeechCounts() QUORVIN_REQUIRES(tx_);
  int64_t readTrashCount() QUORVIN_REQUIRES(tx_);
  // One row of items about to change (op as the pre-update hook gives it).
  void countRowChange(sqlite3* db, int op) QUORVIN_REQUIRES(tx_);
  // After a statement primitive: outside a transaction, counts made unknown
  // are read again (once a reader wants them) and moved ones are shown.
  void settleCounts() QUORVIN_REQUIRES(tx_);
  // The word match's texts of the live items (CatalogWords.cpp), kept in
  // step by the pre-update hook and read again after a rollback.
  struct WordRow;
  struct WordRows;
  struct WordRowsDeleter {
    void operator()(WordRows* rows) const;
  };
  std::unique_ptr<WordRows, WordRowsDeleter> words_;
  // While prepareWordRows reads on a connection of its own: the items whose
  // rows changed meanwhile, and whether an outside write or a rollback
  // spoilt the read. wordsRead_ is held for the whole of prepareWordRows
  // (taken before tx_, never after), and wordsReadRunning_ says so to the
  // word match, which then waits for it.
  bool wordsReading_ QUORVIN_GUARDED_BY(tx_) = false;
  bool wordsSpoilt_ QUORVIN_GUARDED_BY(tx_) = false;
  std::unordered_set<int64_t> wordsChangedMeanwhile_ QUORVIN_GUARDED_BY(tx_);
  Mutex wordsRead_;
  std::atomic<bool> wordsReadRunning_{false};
  static void beforeRowChange(void* self, sqlite3* db, int op, const char* database, const char* table, long long key,
                              long long newKey);
  void changedItemRow(int64_t id) QUORVIN_REQUIRES(tx_);
  void dropWordRows() QUORVIN_REQUIRES(tx_);
  // Reads what changed since the last search, or everything the first time.
  void refreshWordRows();
  std::filesystem::path path_;
  std::filesystem::path thumbsDir_;
  // Whether the catalog's files were written lately, by this connection or another.
  RecentWrites fileWrites_;
};

}  // namespace quorvin

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvin {

// The SQLite catalog of volumes, items, frames, faces, people, tags,
// collections, saved searches and search feedback, over one connection.
// Lock: the recursive mutex `tx` is taken by every statement primitive and
// held for the whole of every multi-statement operation, so no statement of
// another thread can land inside an open transaction.
class Catalog {
 public:
  using Blob = std::vector<uint8_t>;

  // A failed SQLite call; what() carries the whole message.
  class CatalogError : public std::runtime_error {
   public:
    explicit CatalogError(const std::string& message) : std::runtime_error(message) {}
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
    Value(const std::optional<std::string>& v)
        : type_(v ? Type::text : Type::null), text_(v.value_or(std::string())) {}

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
    bool flag(int column) const;
    bool isNull(int column) const;

   private:
    sqlite3_stmt* statement_;
  };

  enum class Kind { photo, video, other };
  // The case whose text equals raw exactly, else absent.
  static std::optional<Kind> kindFromRawValue(std::string_view raw);
  static std::string rawValue(Kind kind);

  // One catalogued file. Times are seconds since 1970.
  struct Item {
    int64_t id = 0;
    std::string volumeUUID;
    std::string relativePath;
    std::string name;
    Kind kind = Kind::photo;
    double mtime = 0;
    int64_t size = 0;
    double duration = 0;  // 0 not yet measured, -1 measuring failed
    std::string device;
    std::string source;  // "phone", "camera", "screen" or ""
    bool operator==(const Item&) const = default;
  };

  // One known volume with the number of its live items.
  struct Volume {
    std::string uuid;
    std::string name;
    std::optional<std::string> mountPath;  // absent when offline or remote
    double lastSeen = 0;
    int64_t itemCount = 0;
    bool operator==(const Volume&) const = default;
  };

  // One embedded image of an item; ts is -1 for a photo's single frame.
  struct Frame {
    int64_t frameID = 0;
    int64_t itemID = 0;
    double ts = 0;
    std::vector<float> embedding;
  };

  // Records of volume and item writes, trash, filters and listings.

  // Records of faces, people, collections, saved searches and feedback.

  // A face box: fractions of the frame, origin at the top left.
  struct Box {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const Box&) const = default;
  };

  // One detected face; ts is -1 for a photo.
  struct Face {
    int64_t id = 0;
    int64_t itemID = 0;
    int64_t personID = 0;
    double ts = -1;
    Box box;
    double quality = 0;
    bool operator==(const Face&) const = default;
  };

  // One person as listed, counted over faces on live items.
  struct Person {
    int64_t id = 0;
    std::string name;                   // "" while unnamed
    std::optional<int64_t> coverFace;   // always one of the person's own faces
    int64_t faceCount = 0;
    int64_t itemCount = 0;
    int64_t driveCount = 0;             // live remote items
    std::optional<int64_t> localCover;  // best face on a live local item
    std::optional<int64_t> driveCover;  // best face on a live remote item
    bool operator==(const Person&) const = default;
  };

  // What one merge of two people changed, so that it can be undone.
  struct MergeUndo {
    std::vector<int64_t> faceIDs;
    std::string name;
    std::optional<int64_t> cover;
    bool operator==(const MergeUndo&) const = default;
  };

  // The person of one stored face and its embedding.
  struct FaceEmbedding {
    int64_t person = 0;
    std::vector<float> emb;
  };

  // One face of a person and the item it was found in.
  struct FaceOnItem {
    int64_t face = 0;
    int64_t item = 0;
    bool operator==(const FaceOnItem&) const = default;
  };

  // One collection; count and cover are over members not in the trash.
  struct Collection {
    int64_t id = 0;
    std::string name;
    int64_t count = 0;
    std::optional<int64_t> cover;   // the live member added last
    std::optional<int64_t> parent;  // absent at the top level
    double sort = 0;                // order among siblings, smaller first
    bool operator==(const Collection&) const = default;
  };

  struct SavedSearch {
    int64_t id = 0;
    std::string query;
    std::string filters;  // opaque to the catalog
    bool operator==(const SavedSearch&) const = default;
  };

  // One judgement of a search result.
  struct Feedback {
    std::string query;
    std::vector<float> embedding;
    int64_t itemID = 0;
    int64_t signal = 0;  // 1 good, -1 bad
    bool operator==(const Feedback&) const = default;
  };

  // Opens or creates the catalog at `url` and brings it to the current schema.
  // Throws std::filesystem::filesystem_error when a folder cannot be made and
  // CatalogError when SQLite fails.
  explicit Catalog(std::filesystem::path url);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::filesystem::path& url() const { return url_; }
  const std::filesystem::path& thumbsDir() const { return thumbsDir_; }

  // True only when SQLite's quick check answers "ok"; never throws.
  bool isHealthy();
  // "catalog-backup.sqlite" beside the catalog file.
  std::filesystem::path backupURL() const;
  void backup();
  // Writes a compacted standalone copy to `destination`, replacing it.
  void copy(const std::filesystem::path& destination);
  // Seconds since the backup file was last written; absent without one.
  std::optional<double> backupAge() const;

  // Volumes and items (CatalogItems.cpp).

  // Trash and remote rows (CatalogTrash.cpp).

  // Filters, lookups and work lists (CatalogFilters.cpp).

  // Listings, reports and word search (CatalogListings.cpp).

  // Tags (CatalogTags.cpp).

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
  // Moves every face of source to target and deletes source. Merging a
  // person into itself changes nothing and returns an empty undo.
  MergeUndo mergePeople(int64_t source, int64_t target);
  // Moves the remembered faces to a new unnamed person and returns its id.
  int64_t unmerge(const MergeUndo& undo);
  // Deletes the person's faces and the person.
  void deletePerson(int64_t personID);
  void removeFaces(int64_t itemID);
  // People with at least minFaces faces on live items, named ones first,
  // then by the number of items showing them.
  std::vector<Person> people(int64_t minFaces, int64_t limit);
  // Every stored face, those on items in the trash too.
  std::vector<FaceEmbedding> allFaceEmbeddings();
  // Live items showing the person, newest first.
  std::vector<Item> itemsOf(int64_t personID, int64_t limit);
  std::unordered_set<int64_t> itemIDs(int64_t personID);
  // The face of highest quality, then the larger box.
  std::optional<Face> bestFace(int64_t personID);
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
  // The new collection's id after its last sibling; absent when the name is
  // taken or the parent does not exist.
  std::optional<int64_t> createCollection(const std::string& name, std::optional<int64_t> parent);
  // False when there is no such collection or another one has the name.
  bool renameCollection(int64_t id, const std::string& name);
  // False when there is no such collection or parent, or when the parent is
  // the collection itself or lies below it (or on a damaged, looping chain).
  bool moveCollection(int64_t id, std::optional<int64_t> parent, double sort);
  // Deletes the collection and its memberships; its children move up.
  void deleteCollection(int64_t id);
  // Items already in the collection keep their added time.
  void addToCollection(int64_t id, const std::vector<int64_t>& items);
  void removeFromCollection(int64_t id, const std::vector<int64_t>& items);
  // Live members, added last first.
  std::vector<int64_t> collectionItemIDs(int64_t id, int64_t limit);
  // Newest first.
  std::vector<SavedSearch> savedSearches();
  // Stores the search, replacing one with byte-equal query and filters.
  void saveSearch(const std::string& query, const std::string& filters);
  void deleteSavedSearch(int64_t id);

  // Search feedback (CatalogFeedback.cpp).
  // Replaces the judgement of that query text (byte for byte) and item.
  void addFeedback(const std::string& query, const std::vector<float>& embedding, int64_t itemID,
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

  // Statement primitives; each takes `tx`.
  void exec(const std::string& sql);
  void run(const std::string& sql, const std::vector<Value>& values);
  void each(const std::string& sql, const std::vector<Value>& values,
            const std::function<void(const Row&)>& onRow);
  template <class Mapper>
  auto query(const std::string& sql, const std::vector<Value>& values, Mapper&& mapper)
      -> std::vector<decltype(mapper(std::declval<const Row&>()))> {
    std::vector<decltype(mapper(std::declval<const Row&>()))> rows;
    each(sql, values, [&](const Row& row) { rows.push_back(mapper(row)); });
    return rows;
  }
  // Row id of the last insert; call while holding `tx`.
  int64_t lastInsertRowID();

  // BEGIN, body, COMMIT; on any failure ROLLBACK and rethrow the first error.
  template <class Body>
  auto transaction(Body&& body) -> decltype(body()) {
    std::lock_guard<std::recursive_mutex> lock(tx_);
    exec("BEGIN");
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

  // Schema and migrations.
  void migrate();
  bool probe(const std::string& sql);

  static Item mapItem(const Row& row);
  static Volume mapVolume(const Row& row);
  static Frame mapFrame(const Row& row);

  // Faces, people, collections, saved searches and feedback.
  // The current time in seconds since 1970.
  static double timeNow();

  std::unique_ptr<sqlite3, Closer> db_;
  std::recursive_mutex tx_;
  std::filesystem::path url_;
  std::filesystem::path thumbsDir_;
};

}  // namespace quorvin

template <>
struct std::hash<quorvin::Catalog::Item> {
  size_t operator()(const quorvin::Catalog::Item& item) const noexcept;
};

template <>
struct std::hash<quorvin::Catalog::Volume> {
  size_t operator()(const quorvin::Catalog::Volume& volume) const noexcept;
};

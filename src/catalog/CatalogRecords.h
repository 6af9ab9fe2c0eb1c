#pragma once

// The plain records the catalog reads and writes, shared by everything that
// passes items, volumes, frames, faces and people around without the
// catalog itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// The catalog's records; the catalog derives from it, so each is also
// named as a member of the catalog (Catalog::Item).
// Lock: none; plain values.
struct CatalogRecords {
  enum class Kind { photo, video, other };
  // The case whose text equals raw exactly, else absent.
  static std::optional<Kind> kindFromRawValue(std::string_view raw);
  static std::string rawValue(Kind kind);

  // The stored values of the facts read after an item is written, per
  // column: `pending` until read, `none` once read with nothing found.
  // Catalog files on disk hold these bytes.
  template <class T>
  struct Markers {
    T pending;
    T none;
  };
  static constexpr Markers<std::string_view> kHashMarkers{"", "-"};    // chash
  static constexpr Markers<std::string_view> kSpeechMarkers{"", "-"};  // speech
  static constexpr Markers<std::string_view> kSourceMarkers{"?", ""};  // source
  static constexpr Markers<std::string_view> kGPSMarkers{"?", ""};     // gps
  static constexpr Markers<double> kDurationMarkers{0, -1};            // duration
  // A marker as it stands in SQL text: '?' for "?"; 0 and -1 for numbers.
  static std::string sqlText(std::string_view marker);
  static std::string sqlNumber(double marker);

  // One catalogued file. Times are seconds since 1970.
  struct Item {
    int64_t id = 0;
    std::string volumeUUID;
    std::string relativePath;
    std::string name;
    Kind kind = Kind::photo;
    double mtime = 0;
    int64_t size = 0;
    double duration = kDurationMarkers.pending;  // kDurationMarkers.none when measuring failed
    std::string device;
    std::string source;  // "phone", "camera", "screen" or "" (also while pending)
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
  // Takes one stored frame with its embedding blob as stored; the bytes are
  // valid only during the call.
  using FrameBlobConsumer =
      std::function<void(int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t size)>;

  // Records of volume and item writes, trash, filters and listings.

  // The live item at a path, as a scan compares it with the file.
  struct ItemSignature {
    int64_t id = 0;
    double mtime = 0;
    int64_t size = 0;
    // False for a row without frames: a photo or video then needs the pipeline again.
    bool hasFrames = true;
    bool operator==(const ItemSignature&) const = default;
  };

  // One live item of a volume.
  struct ItemPath {
    int64_t id = 0;
    std::string path;
    bool operator==(const ItemPath&) const = default;
  };

  // A file that is neither photo nor video, as a scan finds it.
  struct OtherFile {
    std::string rel;  // path relative to the volume
    double mtime = 0;
    int64_t size = 0;
  };

  // One embedded image handed to upsertItem; ts is -1 for a photo.
  struct FrameInput {
    double ts = -1;
    std::vector<float> emb;
  };

  // What upsertItem writes: one item with its frames. The facts read later
  // start pending unless given.
  struct NewItem {
    std::string volumeUUID = "";
    std::string relativePath = "";
    Kind kind = Kind::photo;
    double mtime = 0;
    int64_t size = 0;
    std::vector<FrameInput> frames = {};
    std::string ocr = "";
    std::string contentHash = std::string(kHashMarkers.pending);
    double duration = kDurationMarkers.pending;
    std::string device = "";
    std::string source = std::string(kSourceMarkers.pending);
  };

  // One item in the trash; kind is the stored text, not parsed.
  struct TrashedItem {
    int64_t id = 0;
    std::string volumeUUID;
    std::string path;
    std::string name;
    std::string kind;
    double mtime = 0;
    int64_t size = 0;
    double trashedAt = 0;
    bool operator==(const TrashedItem&) const = default;
  };

  // An item that copies a remote file; keyed by its remote key.
  struct RemoteRow {
    int64_t id = 0;
    std::string path;
    double mtime = 0;
    int64_t size = 0;
    std::string kind;
    bool operator==(const RemoteRow&) const = default;
  };

  // Seconds of a video: lower bound included, upper bound excluded.
  struct DurationRange {
    double lower = 0;
    double upper = 0;
  };

  struct MediaCounts {
    int64_t photos = 0;
    int64_t videos = 0;
    bool operator==(const MediaCounts&) const = default;
  };

  struct YearCount {
    int64_t year = 0;
    int64_t count = 0;
    bool operator==(const YearCount&) const = default;
  };

  // Order of a listing; raw values "new", "old", "big", "name".
  enum class Order { new_, old, big, name };
  static std::optional<Order> orderFromRawValue(std::string_view raw);
  static std::string rawValue(Order order);

  // A person with a face in one item; cover is that person's first face there.
  struct PersonInItem {
    int64_t id = 0;
    std::string name;
    std::optional<int64_t> cover;
    bool operator==(const PersonInItem&) const = default;
  };

  // Recognised text and transcript of one item.
  struct ItemText {
    std::string ocr;
    std::string speech;
    bool operator==(const ItemText&) const = default;
  };

  struct PlaceCount {
    std::string place;
    int64_t count = 0;
    bool operator==(const PlaceCount&) const = default;
  };

  // Videos with a known duration: all of them, and those transcribed.
  struct SpeechCounts {
    int64_t done = 0;
    int64_t total = 0;
    bool operator==(const SpeechCounts&) const = default;
  };

  // Live local photos and videos sharing one content hash.
  struct DuplicateGroup {
    std::string hash;
    int64_t count = 0;
    int64_t size = 0;  // the largest copy
    std::vector<int64_t> ids;
    bool operator==(const DuplicateGroup&) const = default;
  };

  // All duplicate groups: copies beyond the first and the bytes they take.
  struct DuplicateTotals {
    int64_t groups = 0;
    int64_t extra = 0;
    int64_t bytes = 0;
    bool operator==(const DuplicateTotals&) const = default;
  };

  // Live photos and videos of one local day at one place.
  struct Event {
    std::string day;  // YYYY-MM-DD
    std::string place;
    int64_t count = 0;
    int64_t cover = 0;  // the largest item id
    double from = 0;
    double to = 0;
    bool operator==(const Event&) const = default;
  };

  // Items of a volume that have no copy on another volume.
  struct UnbackedVolume {
    std::string volume;
    int64_t count = 0;
    int64_t bytes = 0;
    bool operator==(const UnbackedVolume&) const = default;
  };

  // An item with the number of query words it matches.
  struct MatchedItem {
    Item item;
    int64_t matched = 0;
    bool operator==(const MatchedItem&) const = default;
  };

  struct TagCount {
    std::string tag;
    int64_t count = 0;
    bool operator==(const TagCount&) const = default;
  };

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
    std::string name;                  // "" while unnamed
    std::optional<int64_t> coverFace;  // always one of the person's own faces
    int64_t faceCount = 0;
    int64_t itemCount = 0;
    int64_t driveCount = 0;             // live remote items
    std::optional<int64_t> localCover;  // best face on a live local item
    std::optional<int64_t> driveCover;  // best face on a live remote item
    bool operator==(const Person&) const = default;
  };

  struct PersonName {
    int64_t id = 0;
    std::string name;
    bool operator==(const PersonName&) const = default;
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

  // Why a collection write changed nothing: the name is taken, or the move
  // would put it below itself.
  enum class CollectionRefusal { taken, loop };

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
};

}  // namespace quorvin

template <>
struct std::hash<quorvin::CatalogRecords::Item> {
  size_t operator()(const quorvin::CatalogRecords::Item& item) const noexcept;
};

template <>
struct std::hash<quorvin::CatalogRecords::Volume> {
  size_t operator()(const quorvin::CatalogRecords::Volume& volume) const noexcept;
};

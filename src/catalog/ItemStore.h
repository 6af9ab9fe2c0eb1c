#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

class Catalog;

// Items and their frames: writes of scanned files, lookups by id, hash and
// path, the filters, the frame stream and the work lists of facts filled in
// later. A view of its catalog, reached as catalog.items(); any thread.
// Lock: none of its own; every call runs under the catalog's connection lock
// or on one of its read-only connections.
class ItemStore : public CatalogRecords {
 public:
  explicit ItemStore(Catalog& catalog) : catalog_(catalog) {}
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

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
  // Deletes in statements of at most Catalog::kIDsPerStatement ids, stopping
  // at the first failure.
  void deleteItems(const std::vector<int64_t>& ids);
  // Records non-media files in one transaction: an unchanged file (mtime within
  // 1 s, same size) keeps its row and leaves the trash; others get a new row.
  void upsertOthers(const std::string& volumeUUID, const std::vector<OtherFile>& files);

  // Extensions of the families "doc", "archive", "audio" and "design".
  static const std::map<std::string, std::vector<std::string>>& formatFamilies();
  // An SQL condition over items for a family name, "other", or one extension
  // (kept to its Unicode letters and numbers; none left gives "1=1").
  static std::string formatCondition(const std::string& format);
  // Ids of the live items passing every given criterion (dates inclusive);
  // absent when no criterion is given; the format as formatCondition reads it.
  std::optional<std::unordered_set<int64_t>> itemIDs(const std::optional<double>& from, const std::optional<double>& to,
                                                     const std::optional<std::string>& volumeUUID,
                                                     const std::optional<DurationRange>& duration,
                                                     const std::optional<std::string>& place,
                                                     const std::optional<std::string>& format);
  // Ids of every item with the source class, trashed ones included.
  std::unordered_set<int64_t> itemIDsFromSource(const std::string& source);
  std::vector<Item> items(const std::vector<int64_t>& ids, bool includeTrashed);
  std::unordered_map<int64_t, std::string> contentHashes(const std::vector<int64_t>& ids);
  // Every item with the hash, newest first; none for either hash marker.
  std::vector<Item> copies(const std::string& hash);
  // The frames of some item with the hash.
  std::vector<Frame> frames(const std::string& hash);
  // The item's frames in increasing ts.
  std::vector<Frame> frames(int64_t itemID);
  // Hands every frame of the live items with its embedding blob as stored
  // (bytes valid only during the call) to `consumer` while stepping, for a
  // reader that copies them straight into place; the consumer runs inside the
  // statement and must not call the catalog. The frames are one committed
  // snapshot read beside the writing connection, so writes go on meanwhile.
  void allFrameBlobs(const FrameBlobConsumer& consumer);
  // The number of stored frames, of live and trashed items.
  int64_t frameCount();
  // Empty texts for a missing item.
  ItemText readText(int64_t itemID);
  // Place names per item; items without a place have no entry.
  std::unordered_map<int64_t, std::string> places(const std::vector<int64_t>& ids);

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

 private:
  Catalog& catalog_;
};

}  // namespace quorvin

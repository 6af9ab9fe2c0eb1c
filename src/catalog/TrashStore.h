#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

class Catalog;

// The volumes, the trash and the rows of remote copies. A view of its
// catalog, reached as catalog.trash(); any thread.
// Lock: none of its own; every call runs under the catalog's connection lock
// or on one of its read-only connections.
class TrashStore : public CatalogRecords {
 public:
  explicit TrashStore(Catalog& catalog) : catalog_(catalog) {}
  TrashStore(const TrashStore&) = delete;
  TrashStore& operator=(const TrashStore&) = delete;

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

  // Moves the live ones among the items to the trash, all with one time, in
  // statements of at most Catalog::kIDsPerStatement ids, stopping at the
  // first failure.
  void markTrashed(const std::vector<int64_t>& ids);
  // The trash, most recently trashed first.
  std::vector<TrashedItem> trashedItems();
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

 private:
  Catalog& catalog_;
};

}  // namespace quorvin

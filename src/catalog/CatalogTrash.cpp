// The trash and the rows of remote copies.
#include "catalog/Catalog.h"

namespace quorvin {

namespace {

// Moves items into and out of the trash by setting and clearing gone_at, so the row and its id
// survive. The same rows carry a remote key, empty for items without one. Several rows of a volume
// may share a key, and the one with the highest id counts as current. The lookups by remote key do
// not test gone_at, so trashed rows take part in them.
const char* const kTrashedColumns =
    "SELECT id, volume_uuid, rel_path, name, kind, mtime, size, gone_at FROM items WHERE ";

}  // namespace

// Columns: id, volume_uuid, rel_path, name, kind, mtime, size, gone_at.
Catalog::TrashedItem Catalog::mapTrashedItem(const Row& row) {
  return TrashedItem{row.integer(0), row.text(1), row.text(2),    row.text(3),
                     row.text(4),    row.real(5), row.integer(6), row.real(7)};
}

void Catalog::markTrashed(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  RecursiveMutexLock lock(tx_);
  // Rows already in the trash keep their first time, and one call gives all its chunks the same
  // time.
  runInChunks("UPDATE items SET gone_at=? WHERE gone_at IS NULL AND id IN (", {currentTime()}, ids);
}

std::vector<Catalog::TrashedItem> Catalog::trashedItems() {
  return query(kSnapshot, std::string(kTrashedColumns) + "gone_at IS NOT NULL ORDER BY gone_at DESC", {},
               mapTrashedItem);
}

int64_t Catalog::trashCount() { return keptCounts().trashed; }

int64_t Catalog::readTrashCount() {
  auto count = queryFirst("SELECT COUNT(*) FROM items WHERE gone_at IS NOT NULL", {},
                          [](const Row& row) { return row.integer(0); });
  return count.value_or(0);
}

std::optional<Catalog::TrashedItem> Catalog::trashedItem(const std::string& volumeUUID,
                                                         const std::string& relativePath) {
  return queryFirst(std::string(kTrashedColumns) + "volume_uuid=? AND rel_path=? AND gone_at IS NOT NULL",
                    {volumeUUID, relativePath}, mapTrashedItem);
}

// RETURNING yields a row only when the update changed one, so an unknown id or an item not in the
// trash gives false.
bool Catalog::restore(int64_t id) {
  return queryFirst("UPDATE items SET gone_at=NULL WHERE id=? AND gone_at IS NOT NULL RETURNING id", {id},
                    [](const Row&) { return true; })
      .has_value();
}

// The name follows from the path, so both change together. A path already taken on the item's
// volume breaks the UNIQUE constraint.
void Catalog::moveItem(int64_t id, const std::string& to) {
  run("UPDATE items SET rel_path=?, name=? WHERE id=?", {to, lastPathComponent(to), id});
}

std::map<std::string, Catalog::RemoteRow> Catalog::remoteItems(const std::string& volumeUUID) {
  std::map<std::string, RemoteRow> byKey;
  // The descending order matters because emplace keeps the first row of a key: of ids 9 and 4, 9
  // stays.
  each("SELECT remote, id, rel_path, mtime, size, kind FROM items WHERE volume_uuid=? AND remote <> '' ORDER BY id DESC",
       {volumeUUID}, [&](const Row& row) {
         // The newest row with a key wins: an older one is a superseded import.
         byKey.emplace(row.text(0), RemoteRow{row.integer(1), row.text(2), row.real(3), row.integer(4), row.text(5)});
       });
  return byKey;
}

// The complement of remoteItems: for ids 9 and 4 with one key, this returns 4.
std::vector<int64_t> Catalog::supersededRemoteItems(const std::string& volumeUUID) {
  return query(
      "SELECT id FROM items WHERE volume_uuid=?1 AND remote <> '' AND id NOT IN "
      "(SELECT MAX(id) FROM items WHERE volume_uuid=?1 AND remote <> '' GROUP BY remote) ORDER BY id",
      {volumeUUID}, [](const Row& row) { return row.integer(0); });
}

void Catalog::setRemote(int64_t itemID, const std::string& remote) {
  // Only pending markers turn into none; a hash or source already found stays.
  run("UPDATE items SET remote=?, chash=CASE WHEN chash=" + sqlText(kHashMarkers.pending) + " THEN " +
          sqlText(kHashMarkers.none) + " ELSE chash END, source=CASE WHEN source=" + sqlText(kSourceMarkers.pending) +
          " THEN " + sqlText(kSourceMarkers.none) + " ELSE source END WHERE id=?",
      {remote, itemID});
}

std::unordered_map<int64_t, std::string> Catalog::remotes(const std::vector<int64_t>& ids) {
  return textByID("SELECT id, remote FROM items WHERE remote <> '' AND id IN (", ids);
}

}  // namespace quorvin

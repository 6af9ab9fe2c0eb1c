// The volumes, the trash and the rows of remote copies.
#include "catalog/TrashStore.h"

#include "catalog/Catalog.h"
#include "platform/Checks.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;

// The text stops inside the DO UPDATE SET list, so a caller can append further assignments. Run as
// it stands, it uses the fourth value only for a new row, and an existing row keeps its last_seen.
const char* const kUpsertVolume =
    "INSERT INTO volumes(uuid,name,mount_path,last_seen) VALUES(?,?,?,?) ON CONFLICT(uuid) DO UPDATE SET "
    "name=excluded.name, mount_path=excluded.mount_path";

}  // namespace

void TrashStore::upsertVolume(const std::string& uuid, const std::string& name,
                              const std::optional<std::string>& mountPath) {
  catalog_.run(std::string(kUpsertVolume) + ", last_seen=excluded.last_seen",
               {uuid, name, mountPath, Catalog::currentTime()});
}

void TrashStore::remapVolume(const std::string& from, const std::string& to, const std::string& name,
                             const std::string& mountPath) {
  // This return protects the data: with equal ids the update below would move nothing, and the two
  // deletes would then remove the volume with all its items.
  if (from == to) return;
  catalog_.transaction([&] {
    QUORVIN_DCHECK(catalog_.inTransaction());  // no item may be left between the two volumes
    // The target keeps its last_seen; a new target is seen now.
    catalog_.run(kUpsertVolume, {to, name, mountPath, Catalog::currentTime()});
    // A trashed target row gives way to a live source item at its path, so the
    // live item is moved instead of deleted.
    catalog_.run(
        "DELETE FROM items WHERE volume_uuid=? AND gone_at IS NOT NULL AND rel_path IN "
        "(SELECT rel_path FROM items WHERE volume_uuid=? AND gone_at IS NULL)",
        {to, from});
    // OR IGNORE leaves a row behind when its path is already taken on the target. If item 5 and
    // target item 9 are both live at a.jpg, 5 stays under the old volume and is deleted next; had
    // 9 been trashed, it would already be gone and 5 would move, keeping its id.
    catalog_.run("UPDATE OR IGNORE items SET volume_uuid=? WHERE volume_uuid=?", {to, from});
    // Must follow the update, when only the rows that lost a path conflict are still under the old
    // volume.
    catalog_.run("DELETE FROM items WHERE volume_uuid=?", {from});
    catalog_.run("DELETE FROM volumes WHERE uuid=?", {from});
  });
}

std::vector<int64_t> TrashStore::deleteVolume(const std::string& uuid) {
  // Held across all three statements, so that no other thread can add an item after the ids are
  // read and have it deleted without being reported.
  RecursiveMutexLock lock(catalog_.connectionLock_);
  auto ids =
      catalog_.query("SELECT id FROM items WHERE volume_uuid=?", {uuid}, [](const Row& row) { return row.integer(0); });
  catalog_.run("DELETE FROM items WHERE volume_uuid=?", {uuid});
  catalog_.run("DELETE FROM volumes WHERE uuid=?", {uuid});
  return ids;
}

void TrashStore::setVolumeOffline(const std::string& uuid) {
  // Only the mount path is cleared; the items, name and last_seen stay. An unknown uuid matches no
  // row and changes nothing.
  catalog_.run("UPDATE volumes SET mount_path=NULL WHERE uuid=?", {uuid});
}

std::vector<Catalog::Volume> TrashStore::volumes() {
  // Counting in a subquery keeps volumes without live items in the list, with a count of 0.
  return catalog_.query(
      "SELECT v.uuid, v.name, v.mount_path, v.last_seen, (SELECT COUNT(*) FROM items i WHERE "
      "i.volume_uuid=v.uuid AND i.gone_at IS NULL) FROM volumes v ORDER BY v.name",
      {}, Catalog::mapVolume);
}

namespace {

const char* const kTrashedColumns =
    "SELECT id, volume_uuid, rel_path, name, kind, mtime, size, gone_at FROM items WHERE ";

// Columns: id, volume_uuid, rel_path, name, kind, mtime, size, gone_at.
Catalog::TrashedItem mapTrashedItem(const Row& row) {
  // Fields are filled by column position, so the select list and this order must change together.
  // gone_at is read as a plain number, which is why both queries using this mapper admit only
  // trashed rows.
  return Catalog::TrashedItem{row.integer(0), row.text(1), row.text(2),    row.text(3),
                              row.text(4),    row.real(5), row.integer(6), row.real(7)};
}

}  // namespace

void TrashStore::markTrashed(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  RecursiveMutexLock lock(catalog_.connectionLock_);
  // Items already in the trash are skipped and keep their earlier time, so repeated ids do no
  // harm. The time is taken once, before the ids are split.
  catalog_.runInChunks("UPDATE items SET gone_at=? WHERE gone_at IS NULL AND id IN (", {Catalog::currentTime()}, ids);
}

std::vector<Catalog::TrashedItem> TrashStore::trashedItems() {
  return catalog_.query(Catalog::kSnapshot, std::string(kTrashedColumns) + "gone_at IS NOT NULL ORDER BY gone_at DESC",
                        {}, mapTrashedItem);
}

std::optional<Catalog::TrashedItem> TrashStore::trashedItem(const std::string& volumeUUID,
                                                            const std::string& relativePath) {
  // A live item at that path gives an absent result, just as an unknown path does.
  return catalog_.queryFirst(std::string(kTrashedColumns) + "volume_uuid=? AND rel_path=? AND gone_at IS NOT NULL",
                             {volumeUUID, relativePath}, mapTrashedItem);
}

bool TrashStore::restore(int64_t id) {
  // Test and change are one statement, and RETURNING yields a row only if it updated one. A second
  // call finds gone_at already NULL, gets no row and returns false, as does an unknown id.
  return catalog_
      .queryFirst("UPDATE items SET gone_at=NULL WHERE id=? AND gone_at IS NOT NULL RETURNING id", {id},
                  [](const Row&) { return true; })
      .has_value();
}

void TrashStore::moveItem(int64_t id, const std::string& to) {
  // The name is derived from the new path in the same statement, so the two cannot drift apart.
  // Only the catalog row changes here.
  catalog_.run("UPDATE items SET rel_path=?, name=? WHERE id=?", {to, Catalog::lastPathComponent(to), id});
}

std::map<std::string, Catalog::RemoteRow> TrashStore::remoteItems(const std::string& volumeUUID) {
  std::map<std::string, RemoteRow> byKey;
  // The descending order matters because emplace never replaces an existing key: with ids 4 and 9
  // under one key, 9 is stored first and 4 is dropped.
  catalog_.each(
      "SELECT remote, id, rel_path, mtime, size, kind FROM items WHERE volume_uuid=? AND remote <> '' ORDER BY id DESC",
      {volumeUUID}, [&](const Row& row) {
        // The newest row with a key wins: an older one is a superseded import.
        byKey.emplace(row.text(0), RemoteRow{row.integer(1), row.text(2), row.real(3), row.integer(4), row.text(5)});
      });
  return byKey;
}

std::vector<int64_t> TrashStore::supersededRemoteItems(const std::string& volumeUUID) {
  // The subquery keeps the highest id per key: for ids 4 and 9 under one key and 12 under another
  // it gives 9 and 12, so 4 is returned. Trashed rows count too, so a newer trashed copy
  // supersedes a live one.
  return catalog_.query(
      "SELECT id FROM items WHERE volume_uuid=?1 AND remote <> '' AND id NOT IN "
      "(SELECT MAX(id) FROM items WHERE volume_uuid=?1 AND remote <> '' GROUP BY remote) ORDER BY id",
      {volumeUUID}, [](const Row& row) { return row.integer(0); });
}

void TrashStore::setRemote(int64_t itemID, const std::string& remote) {
  // Each CASE replaces only the pending marker; a hash or source already determined is written
  // back unchanged.
  catalog_.run("UPDATE items SET remote=?, chash=CASE WHEN chash=" + sqlText(kHashMarkers.pending) + " THEN " +
                   sqlText(kHashMarkers.none) +
                   " ELSE chash END, source=CASE WHEN source=" + sqlText(kSourceMarkers.pending) + " THEN " +
                   sqlText(kSourceMarkers.none) + " ELSE source END WHERE id=?",
               {remote, itemID});
}

std::unordered_map<int64_t, std::string> TrashStore::remotes(const std::vector<int64_t>& ids) {
  // Ids without a remote key get no entry, so callers must look up rather than expect one per id.
  return catalog_.textByID("SELECT id, remote FROM items WHERE remote <> '' AND id IN (", ids);
}

}  // namespace quorvin

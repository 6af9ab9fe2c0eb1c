// Writes of scanned items and their frames, and the lookups by path.
#include "catalog/ItemStore.h"

#include <cmath>

#include "catalog/Catalog.h"
#include "platform/Checks.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;

// The flag column of an item signature: the row has at least one frame.
constexpr std::string_view kHasFrames = "EXISTS(SELECT 1 FROM frames WHERE frames.item_id = items.id)";

}  // namespace

std::optional<Catalog::ItemSignature> ItemStore::itemSignature(const std::string& volumeUUID,
                                                               const std::string& relativePath) {
  return catalog_.queryFirst("SELECT id, mtime, size, " + std::string(kHasFrames) +
                                 " FROM items WHERE volume_uuid=? AND rel_path=? AND gone_at IS NULL",
                             {volumeUUID, relativePath}, [](const Row& row) {
                               return ItemSignature{row.integer(0), row.real(1), row.integer(2), row.flag(3)};
                             });
}

std::unordered_map<std::string, Catalog::ItemSignature> ItemStore::itemSignatures(const std::string& volumeUUID) {
  std::unordered_map<std::string, ItemSignature> signatures;
  catalog_.each(
      "SELECT rel_path, id, mtime, size, " + std::string(kHasFrames) +
          " FROM items WHERE volume_uuid=? AND gone_at IS NULL",
      {volumeUUID}, [&](const Row& row) {
        signatures.emplace(row.text(0), ItemSignature{row.integer(1), row.real(2), row.integer(3), row.flag(4)});
      });
  return signatures;
}

int64_t ItemStore::upsertItem(const NewItem& item) {
  return catalog_.transaction([&] {
    catalog_.run("DELETE FROM items WHERE volume_uuid=? AND rel_path=?", {item.volumeUUID, item.relativePath});
    catalog_.run(Catalog::insertItemSQL(), Catalog::insertItemValues(item, Catalog::currentTime()));
    int64_t id = catalog_.lastInsertRowID();
    QUORVIN_DCHECK(catalog_.inTransaction());  // the frames commit with their item or not at all
    for (const FrameInput& frame : item.frames) {
      catalog_.run("INSERT INTO frames(item_id,ts,emb) VALUES(?,?,?)",
                   {id, frame.ts, Catalog::encodeEmbedding(frame.emb)});
    }
    return id;
  });
}

void ItemStore::setMtime(int64_t itemID, double mtime) {
  catalog_.run("UPDATE items SET mtime=? WHERE id=?", {mtime, itemID});
}

std::vector<Catalog::ItemPath> ItemStore::itemPaths(const std::string& volumeUUID) {
  return catalog_.query("SELECT id, rel_path FROM items WHERE volume_uuid=? AND gone_at IS NULL", {volumeUUID},
                        [](const Row& row) {
                          return ItemPath{row.integer(0), row.text(1)};
                        });
}

std::vector<int64_t> ItemStore::liveIDsBelow(const std::string& volumeUUID, const std::string& folder) {
  // Paths that begin with folder + "/" sort, byte for byte, from that stem up
  // to the stem with its "/" raised to "0": a range of the (volume, path) index.
  std::string stem = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  std::string end = stem;
  end.back() = '/' + 1;
  return catalog_.query(
      "SELECT id FROM items WHERE volume_uuid=? AND rel_path>=? AND rel_path<? AND gone_at IS NULL ORDER BY id",
      {volumeUUID, stem, end}, [](const Row& row) { return row.integer(0); });
}

std::vector<int64_t> ItemStore::deleteItems(const std::string& volumeUUID, const std::string& pathPrefix) {
  // The folder itself, or a path that begins with the folder stem. instr() and
  // = compare bytes, so "%" and "_" stand for themselves, and the stem ends in
  // "/" so only whole components match: "/a" never takes "/ab.jpg".
  std::string stem = !pathPrefix.empty() && pathPrefix.back() == '/' ? pathPrefix : pathPrefix + "/";
  const std::string condition = " FROM items WHERE volume_uuid=? AND (rel_path=? OR instr(rel_path, ?)=1)";
  std::vector<Value> values{volumeUUID, pathPrefix, stem};
  RecursiveMutexLock lock(catalog_.connectionLock_);
  auto ids = catalog_.query("SELECT id" + condition, values, [](const Row& row) { return row.integer(0); });
  catalog_.run("DELETE" + condition, values);
  return ids;
}

void ItemStore::deleteItems(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  RecursiveMutexLock lock(catalog_.connectionLock_);
  catalog_.runInChunks("DELETE FROM items WHERE id IN (", {}, ids);
}

void ItemStore::upsertOthers(const std::string& volumeUUID, const std::vector<OtherFile>& files) {
  if (files.empty()) return;
  struct Stored {
    int64_t id;
    double mtime;
    int64_t size;
    bool gone;
  };
  catalog_.transaction([&] {
    double now = Catalog::currentTime();
    for (const OtherFile& file : files) {
      auto stored = catalog_.queryFirst(
          "SELECT id, mtime, size, gone_at IS NOT NULL FROM items WHERE volume_uuid=? AND rel_path=?",
          {volumeUUID, file.rel}, [](const Row& row) {
            return Stored{row.integer(0), row.real(1), row.integer(2), row.flag(3)};
          });
      if (stored && std::abs(stored->mtime - file.mtime) < 1.0 && stored->size == file.size) {
        if (stored->gone) catalog_.run("UPDATE items SET gone_at=NULL WHERE id=?", {stored->id});
        continue;
      }
      catalog_.run("DELETE FROM items WHERE volume_uuid=? AND rel_path=?", {volumeUUID, file.rel});
      catalog_.run(
          "INSERT INTO items(volume_uuid,rel_path,name,kind,mtime,size,indexed_at,source,gps,chash) "
          "VALUES(?,?,?,?,?,?,?,?,?,?)",
          {volumeUUID, file.rel, Catalog::lastPathComponent(file.rel), "other", file.mtime, file.size, now,
           kSourceMarkers.none, kGPSMarkers.none, kHashMarkers.none});
    }
  });
}

}  // namespace quorvin

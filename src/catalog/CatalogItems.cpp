// Volume and item writes, and the shared helpers of the catalog's operations.
#include <chrono>
#include <cmath>

#include "catalog/Catalog.h"

namespace quorvin {

namespace {

// The flag column of an item signature: the row has at least one frame.
constexpr std::string_view kHasFrames = "EXISTS(SELECT 1 FROM frames WHERE frames.item_id = items.id)";

}  // namespace

// Joins count marks with commas for a VALUES or IN list: 3 gives "?,?,?" and 0 gives an empty
// string. The reserve covers the 2 * count - 1 characters.
std::string Catalog::placeholderList(size_t count) {
  std::string marks;
  marks.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
  return marks;
}

std::vector<Catalog::Value> Catalog::idValues(const std::vector<int64_t>& ids) {
  return std::vector<Value>(ids.begin(), ids.end());
}

// sqlPrefix must select the id and then the text, and end inside an open "IN (", because the marks
// and the closing bracket are added here. An id without a row is missing from the map. The whole
// list goes into one statement, so it must stay within SQLite's limit on bound values.
std::unordered_map<int64_t, std::string> Catalog::textByID(const std::string& sqlPrefix,
                                                           const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, std::string> texts;
  if (ids.empty()) return texts;
  each(sqlPrefix + placeholderList(ids.size()) + ")", idValues(ids),
       [&](const Row& row) { texts[row.integer(0)] = row.text(1); });
  return texts;
}

// Runs one statement per kIDsPerStatement ids. The leading values are bound again each time and
// come first, so their marks must stand before the IN list in sqlPrefix. No transaction is opened
// here, and empty ids run nothing.
void Catalog::runInChunks(const std::string& sqlPrefix, const std::vector<Value>& leading,
                          const std::vector<int64_t>& ids) {
  for (size_t start = 0; start < ids.size(); start += kIDsPerStatement) {
    // The last chunk takes what is left: with one id more than kIDsPerStatement, the second
    // statement has a single mark.
    size_t n = std::min(kIDsPerStatement, ids.size() - start);
    std::vector<Value> values = leading;
    values.insert(values.end(), ids.begin() + static_cast<ptrdiff_t>(start),
                  ids.begin() + static_cast<ptrdiff_t>(start + n));
    run(sqlPrefix + placeholderList(n) + ")", values);
  }
}

// Seconds since 1970 with their fraction, from the system clock, so a later call can return a
// smaller value after the clock is set back.
double Catalog::currentTime() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string Catalog::lastPathComponent(const std::string& path) {
  // The last non-empty component, as a path's file name; "/" stays "/".
  size_t end = path.find_last_not_of('/');
  // No character other than "/" was found: an empty path stays empty, and "//" becomes "/".
  if (end == std::string::npos) return path.empty() ? std::string() : "/";
  size_t slash = path.find_last_of('/', end);
  // For "a/bc/", end is 3 and slash is 1, so two characters from index 2 give "bc". For "bc/"
  // there is no slash before end, and the first end + 1 characters are taken.
  return path.substr(slash == std::string::npos ? 0 : slash + 1, slash == std::string::npos ? end + 1 : end - slash);
}

namespace {

// The SET list is left open at its end so that a caller can append further columns, as
// upsertVolume does with last_seen.
const char* const kUpsertVolume =
    "INSERT INTO volumes(uuid,name,mount_path,last_seen) VALUES(?,?,?,?) ON CONFLICT(uuid) DO UPDATE SET "
    "name=excluded.name, mount_path=excluded.mount_path";

}  // namespace

// All columns of a known uuid are overwritten, so an absent mountPath replaces a stored one
// instead of keeping it.
void Catalog::upsertVolume(const std::string& uuid, const std::string& name,
                           const std::optional<std::string>& mountPath) {
  run(std::string(kUpsertVolume) + ", last_seen=excluded.last_seen", {uuid, name, mountPath, currentTime()});
}

// Moves the items of one volume to another and removes the source. The steps run in one
// transaction because a stop halfway would leave the items split between the two.
void Catalog::remapVolume(const std::string& from, const std::string& to, const std::string& name,
                          const std::string& mountPath) {
  // With equal uuids the closing deletes would remove the volume itself and its items.
  if (from == to) return;
  transaction([&] {
    // The target keeps its last_seen; a new target is seen now.
    run(kUpsertVolume, {to, name, mountPath, currentTime()});
    // A trashed target row gives way to a live source item at its path, so the
    // live item is moved instead of deleted.
    run("DELETE FROM items WHERE volume_uuid=? AND gone_at IS NOT NULL AND rel_path IN "
        "(SELECT rel_path FROM items WHERE volume_uuid=? AND gone_at IS NULL)",
        {to, from});
    // OR IGNORE leaves a source row where it is when moving it would break a unique constraint,
    // instead of failing the whole statement.
    run("UPDATE OR IGNORE items SET volume_uuid=? WHERE volume_uuid=?", {to, from});
    // Only rows the update could not move are still here. If both volumes hold a live "a.jpg", the
    // target's row stays and the source's is dropped.
    run("DELETE FROM items WHERE volume_uuid=?", {from});
    run("DELETE FROM volumes WHERE uuid=?", {from});
  });
}

// Returns the ids of the removed items, trashed ones included. They are read first because the
// delete leaves nothing to ask, and tx_ is held throughout so that no other holder of it changes
// the rows in between.
std::vector<int64_t> Catalog::deleteVolume(const std::string& uuid) {
  RecursiveMutexLock lock(tx_);
  auto ids = query("SELECT id FROM items WHERE volume_uuid=?", {uuid}, [](const Row& row) { return row.integer(0); });
  run("DELETE FROM items WHERE volume_uuid=?", {uuid});
  run("DELETE FROM volumes WHERE uuid=?", {uuid});
  return ids;
}

// Only the mount path is cleared; the items and last_seen stay.
void Catalog::setVolumeOffline(const std::string& uuid) {
  run("UPDATE volumes SET mount_path=NULL WHERE uuid=?", {uuid});
}

// The column order is the one mapVolume reads by position. Trashed items are not counted, and a
// volume without items is listed with 0.
std::vector<Catalog::Volume> Catalog::volumes() {
  return query(
      "SELECT v.uuid, v.name, v.mount_path, v.last_seen, (SELECT COUNT(*) FROM items i WHERE "
      "i.volume_uuid=v.uuid AND i.gone_at IS NULL) FROM volumes v ORDER BY v.name",
      {}, mapVolume);
}

// A trashed item counts as not found, so the result is absent for it as for an unknown path.
std::optional<Catalog::ItemSignature> Catalog::itemSignature(const std::string& volumeUUID,
                                                             const std::string& relativePath) {
  return queryFirst("SELECT id, mtime, size, " + std::string(kHasFrames) +
                        " FROM items WHERE volume_uuid=? AND rel_path=? AND gone_at IS NULL",
                    {volumeUUID, relativePath}, [](const Row& row) {
                      return ItemSignature{row.integer(0), row.real(1), row.integer(2), row.flag(3)};
                    });
}

// The same facts as itemSignature for a whole volume in one query, keyed by path. The path comes
// first, which shifts the other columns by one.
std::unordered_map<std::string, Catalog::ItemSignature> Catalog::itemSignatures(const std::string& volumeUUID) {
  std::unordered_map<std::string, ItemSignature> signatures;
  each("SELECT rel_path, id, mtime, size, " + std::string(kHasFrames) +
           " FROM items WHERE volume_uuid=? AND gone_at IS NULL",
       {volumeUUID}, [&](const Row& row) {
         signatures.emplace(row.text(0), ItemSignature{row.integer(1), row.real(2), row.integer(3), row.flag(4)});
       });
  return signatures;
}

// Replaces the row at the path, live or trashed, instead of updating it. The item may get a new
// id, and columns that insertItemSQL does not name return to their defaults.
int64_t Catalog::upsertItem(const NewItem& item) {
  return transaction([&] {
    run("DELETE FROM items WHERE volume_uuid=? AND rel_path=?", {item.volumeUUID, item.relativePath});
    run(insertItemSQL(), insertItemValues(item, currentTime()));
    // Must be read before the frames are inserted, since each insert moves the last row id on.
    int64_t id = lastInsertRowID();
    for (const FrameInput& frame : item.frames) {
      run("INSERT INTO frames(item_id,ts,emb) VALUES(?,?,?)", {id, frame.ts, encodeEmbedding(frame.emb)});
    }
    return id;
  });
}

void Catalog::setMtime(int64_t itemID, double mtime) { run("UPDATE items SET mtime=? WHERE id=?", {mtime, itemID}); }

std::vector<Catalog::ItemPath> Catalog::itemPaths(const std::string& volumeUUID) {
  return query("SELECT id, rel_path FROM items WHERE volume_uuid=? AND gone_at IS NULL", {volumeUUID},
               [](const Row& row) {
                 return ItemPath{row.integer(0), row.text(1)};
               });
}

// The folder's own path is not in the result, unlike in deleteItems, and trashed items are left
// out.
std::vector<int64_t> Catalog::liveIDsBelow(const std::string& volumeUUID, const std::string& folder) {
  // Paths that begin with folder + "/" sort, byte for byte, from that stem up
  // to the stem with its "/" raised to "0": a range of the (volume, path) index.
  std::string stem = !folder.empty() && folder.back() == '/' ? folder : folder + "/";
  std::string end = stem;
  // For folder "a" the range runs from "a/" up to but not including "a0": "a/z.jpg" is inside,
  // while "a.jpg" sorts before it.
  end.back() = '/' + 1;
  return query(
      "SELECT id FROM items WHERE volume_uuid=? AND rel_path>=? AND rel_path<? AND gone_at IS NULL ORDER BY id",
      {volumeUUID, stem, end}, [](const Row& row) { return row.integer(0); });
}

std::vector<int64_t> Catalog::deleteItems(const std::string& volumeUUID, const std::string& pathPrefix) {
  // The folder itself, or a path that begins with the folder stem. instr() and
  // = compare bytes, so "%" and "_" stand for themselves, and the stem ends in
  // "/" so only whole components match: "/a" never takes "/ab.jpg".
  std::string stem = !pathPrefix.empty() && pathPrefix.back() == '/' ? pathPrefix : pathPrefix + "/";
  // SELECT and DELETE share this condition and its values, so the ids returned are those of the
  // rows deleted. Trashed items match too.
  const std::string condition = " FROM items WHERE volume_uuid=? AND (rel_path=? OR instr(rel_path, ?)=1)";
  std::vector<Value> values{volumeUUID, pathPrefix, stem};
  RecursiveMutexLock lock(tx_);
  auto ids = query("SELECT id" + condition, values, [](const Row& row) { return row.integer(0); });
  run("DELETE" + condition, values);
  return ids;
}

void Catalog::deleteItems(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  // Held over all chunks, so no other holder of tx_ gets in between them.
  RecursiveMutexLock lock(tx_);
  runInChunks("DELETE FROM items WHERE id IN (", {}, ids);
}

// An unchanged file keeps its row and id; a new or changed one gets a fresh row.
void Catalog::upsertOthers(const std::string& volumeUUID, const std::vector<OtherFile>& files) {
  if (files.empty()) return;
  struct Stored {
    int64_t id;
    double mtime;
    int64_t size;
    bool gone;
  };
  transaction([&] {
    double now = currentTime();
    for (const OtherFile& file : files) {
      auto stored =
          queryFirst("SELECT id, mtime, size, gone_at IS NOT NULL FROM items WHERE volume_uuid=? AND rel_path=?",
                     {volumeUUID, file.rel}, [](const Row& row) {
                       return Stored{row.integer(0), row.real(1), row.integer(2), row.flag(3)};
                     });
      // The times may differ by less than a second. With equal sizes, 100.0 against 100.9 is
      // unchanged, but 100.0 against 101.0 is replaced.
      if (stored && std::abs(stored->mtime - file.mtime) < 1.0 && stored->size == file.size) {
        // The file is there again, so its row leaves the trash with its id kept.
        if (stored->gone) run("UPDATE items SET gone_at=NULL WHERE id=?", {stored->id});
        continue;
      }
      // Clears the changed row, live or trashed, to free the path for the insert; for a new file
      // it deletes nothing.
      run("DELETE FROM items WHERE volume_uuid=? AND rel_path=?", {volumeUUID, file.rel});
      // Source, gps and chash are written as "none" rather than "pending", so these rows do not
      // look as if those facts were still to be read.
      run("INSERT INTO items(volume_uuid,rel_path,name,kind,mtime,size,indexed_at,source,gps,chash) "
          "VALUES(?,?,?,?,?,?,?,?,?,?)",
          {volumeUUID, file.rel, lastPathComponent(file.rel), "other", file.mtime, file.size, now, kSourceMarkers.none,
           kGPSMarkers.none, kHashMarkers.none});
    }
  });
}

}  // namespace quorvin

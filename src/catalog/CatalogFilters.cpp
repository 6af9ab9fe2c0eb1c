// Item filters, lookups by id, hash and path, counts, the frame stream and the
// back-fill work lists.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstring>
#include <fstream>
#include <tuple>

#include "catalog/Catalog.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// "lower(name) LIKE '%.e1' OR lower(name) LIKE '%.e2' ..."
std::string nameTest(const std::vector<std::string>& extensions) {
  // The extensions go into the SQL text as they are, with no quoting, so callers pass only
  // lower-case letters and digits. {"zip", "rar"} gives two tests joined by OR; callers put
  // brackets around the result, since AND and NOT bind tighter.
  std::string test;
  for (const std::string& ext : extensions) {
    if (!test.empty()) test += " OR ";
    test += "lower(name) LIKE '%." + ext + "'";
  }
  return test;
}

// Categories L and N only, so quotes, percent signs, underscores, dots and spaces are turned away.
bool isLetterOrNumber(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

}  // namespace

// Extensions stand in lower case and without a dot, because nameTest compares them with
// lower(name). One added to a family also leaves "other", which is built from these same lists.
const std::map<std::string, std::vector<std::string>>& Catalog::formatFamilies() {
  static const std::map<std::string, std::vector<std::string>> families = {
      {"doc",
       {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md", "rtf", "csv", "pages", "numbers", "key", "odt",
        "ods", "odp", "epub"}},
      {"archive", {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "dmg", "iso", "pkg"}},
      {"audio", {"mp3", "wav", "aac", "m4a", "flac", "ogg", "aiff", "wma"}},
      {"design",
       {"psd", "psb", "ai", "fig", "sketch", "indd", "xd", "eps", "svg", "aep", "prproj", "mogrt", "drp", "fcpxml",
        "cube", "lut"}},
  };
  return families;
}

// Turns a format into an SQL condition without placeholders, so it can be added to a statement
// without shifting the bound values. "other" and the families look only at items of kind 'other';
// a single extension is matched against items of every kind.
std::string Catalog::formatCondition(const std::string& format) {
  const auto& families = formatFamilies();
  if (format == "other") {
    std::vector<std::string> all;
    for (const auto& [family, extensions] : families) all.insert(all.end(), extensions.begin(), extensions.end());
    return "(kind='other' AND NOT (" + nameTest(all) + "))";
  }
  if (auto family = families.find(format); family != families.end()) {
    return "(kind='other' AND (" + nameTest(family->second) + "))";
  }
  // A single extension: only its letters and numbers reach the SQL text.
  icu::UnicodeString lower = icu::UnicodeString::fromUTF8(format).toLower(icu::Locale::getRoot());
  // For example ".JPG" becomes ".jpg" and then "jpg", which gives the pattern '%.jpg'.
  icu::UnicodeString kept;
  // Steps by code point, so a character outside the basic plane is tested and kept whole and not
  // as two halves.
  for (int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    UChar32 c = lower.char32At(i);
    if (isLetterOrNumber(c)) kept.append(c);
  }
  // Nothing usable is left, as with "..."; a condition that is true for every row keeps the
  // caller's AND valid and narrows nothing.
  if (kept.isEmpty()) return "1=1";
  std::string ext;
  kept.toUTF8String(ext);
  return "lower(name) LIKE '%." + ext + "'";
}

// No value means that no filter was given, while an empty set means that no live item passed the
// filters; callers must keep the two apart. Empty strings count as not given. Each clause adds its
// values in the order of its question marks, which is what ties the two together.
std::optional<std::unordered_set<int64_t>> Catalog::itemIDs(const std::optional<double>& from,
                                                            const std::optional<double>& to,
                                                            const std::optional<std::string>& volumeUUID,
                                                            const std::optional<DurationRange>& duration,
                                                            const std::optional<std::string>& place,
                                                            const std::optional<std::string>& format) {
  auto given = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  if (!from && !to && !given(volumeUUID) && !duration && !given(place) && !given(format)) return std::nullopt;

  std::string sql = "SELECT id FROM items WHERE gone_at IS NULL";
  std::vector<Value> values;
  if (from) {
    sql += " AND mtime >= ?";
    values.emplace_back(*from);
  }
  if (to) {
    sql += " AND mtime <= ?";
    values.emplace_back(*to);
  }
  if (given(volumeUUID)) {
    sql += " AND volume_uuid = ?";
    values.emplace_back(*volumeUUID);
  }
  if (given(place)) {
    if (place->starts_with(", ")) {
      // ", X" takes every place ending in ", X" and the place X itself.
      sql += " AND (place LIKE ? OR place = ?)";
      values.emplace_back("%" + *place);
      values.emplace_back(place->substr(2));
    } else {
      sql += " AND place = ?";
      values.emplace_back(*place);
    }
  }
  if (given(format)) sql += " AND " + formatCondition(*format);
  if (duration) {
    // The range takes its lower end and leaves out its upper one, so neighbouring ranges share no
    // video: with 0 to 60, a length of 59.9 is in and 60 belongs to the next. The test against 0
    // keeps out videos without a positive length even when the lower end is 0.
    sql += " AND kind='video' AND duration > 0 AND duration >= ? AND duration < ?";
    values.emplace_back(duration->lower);
    values.emplace_back(duration->upper);
  }
  std::unordered_set<int64_t> ids;
  each(kSnapshot, sql, values, [&](const Row& row) { ids.insert(row.integer(0)); });
  return ids;
}

// Trashed items are included here, unlike in itemIDs.
std::unordered_set<int64_t> Catalog::itemIDsFromSource(const std::string& source) {
  std::unordered_set<int64_t> ids;
  each("SELECT id FROM items WHERE source=?", {source}, [&](const Row& row) { ids.insert(row.integer(0)); });
  return ids;
}

// The rows come in the database's order, not that of the ids; an id given twice yields one item
// and an unknown id none.
std::vector<Catalog::Item> Catalog::items(const std::vector<int64_t>& ids, bool includeTrashed) {
  if (ids.empty()) return {};
  return query(selectItems(" WHERE id IN (" + placeholderList(ids.size()) + ")" +
                           (includeTrashed ? "" : " AND gone_at IS NULL")),
               idValues(ids), mapItem);
}

std::unordered_map<int64_t, std::string> Catalog::contentHashes(const std::vector<int64_t>& ids) {
  return textByID("SELECT id, chash FROM items WHERE id IN (", ids);
}

std::vector<Catalog::Item> Catalog::copies(const std::string& hash) {
  // The markers stand in for a hash on many unrelated items, which would otherwise all pass as
  // copies of each other.
  if (hash == kHashMarkers.pending || hash == kHashMarkers.none) return {};
  return query(selectItems(" WHERE chash=? ORDER BY mtime DESC"), {hash}, mapItem);
}

// Takes the frames of one item with this hash; without an ORDER BY, which of several copies it is
// stays open.
std::vector<Catalog::Frame> Catalog::frames(const std::string& hash) {
  if (hash.empty()) return {};
  auto id =
      queryFirst("SELECT id FROM items WHERE chash=? LIMIT 1", {hash}, [](const Row& row) { return row.integer(0); });
  if (!id) return {};
  return frames(*id);
}

std::vector<Catalog::Frame> Catalog::frames(int64_t itemID) {
  return query("SELECT id,item_id,ts,emb FROM frames WHERE item_id=? ORDER BY ts", {itemID}, mapFrame);
}

std::map<std::string, int64_t> Catalog::countsByKind() { return keptCounts().byKind; }

// Counts from the table and not from the kept counts. A kind without live items yields no group
// and so has no entry.
std::map<std::string, int64_t> Catalog::readCountsByKind() {
  std::map<std::string, int64_t> counts;
  each("SELECT kind, COUNT(*) FROM items WHERE gone_at IS NULL GROUP BY kind", {},
       [&](const Row& row) { counts[row.text(0)] = row.integer(1); });
  return counts;
}

Catalog::MediaCounts Catalog::counts() {
  const auto byKind = countsByKind();
  // The kept counts hold no entry for a kind without live items, so a missing one reads as 0.
  auto get = [&](const char* kind) {
    auto it = byKind.find(kind);
    return it == byKind.end() ? int64_t{0} : it->second;
  };
  return MediaCounts{get("photo"), get("video")};
}

// Years follow the local time zone: 1704067199, the last second of 2023 in UTC, counts as 2024 one
// hour further east. Items whose mtime is 0, negative or NULL belong to no year.
std::vector<Catalog::YearCount> Catalog::yearCounts() {
  return query(
      kSnapshot,
      "SELECT CAST(strftime('%Y', mtime, 'unixepoch', 'localtime') AS INTEGER) y, COUNT(*) FROM items WHERE "
      "mtime > 0 AND gone_at IS NULL AND kind <> 'other' GROUP BY y ORDER BY y DESC",
      {}, [](const Row& row) {
        return YearCount{row.integer(0), row.integer(1)};
      });
}

namespace {

// Both allFrameBlobs and FrameSnapshot::read pick these columns by position, so their order must
// change in all three places together. The join drops frames whose item is trashed or gone.
const char* const kLiveFrames =
    "SELECT f.id,f.item_id,f.ts,f.emb FROM frames f JOIN items i ON i.id = f.item_id AND i.gone_at IS NULL";

}  // namespace

void Catalog::allFrameBlobs(const FrameBlobConsumer& consumer) {
  each(kSnapshot, kLiveFrames, {}, [&](const Row& row) {
    const auto [bytes, size] = row.blob(3);
    consumer(row.integer(0), row.integer(1), row.real(2), bytes, size);
  });
}

// Counts the frames of trashed items too, so it can be larger than the number of frames
// allFrameBlobs hands out.
int64_t Catalog::frameCount() {
  auto count = query(kSnapshot, "SELECT COUNT(*) FROM frames", {}, [](const Row& row) { return row.integer(0); });
  return count.empty() ? 0 : count.front();
}

void Catalog::FrameSnapshot::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

namespace {

// The file's device and inode; {0, 0} when it is not there.
std::pair<dev_t, ino_t> fileIdentity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

// SQLite changes this number when another connection commits, not for commits of the connection
// asked. Numbers from two connections can't be compared, so both readings must come from the same
// one.
int64_t Catalog::FrameSnapshot::dataVersionOf(sqlite3* db) {
  int64_t version = -1;
  step(db, "PRAGMA data_version", {}, [&](const Row& row) { version = row.integer(0); });
  return version;
}

namespace {

// Whether the file begins like a database and says it uses a write-ahead log
// (header bytes 18 and 19 are 2); absent when it is no database.
std::optional<bool> inWALMode(const fs::path& file) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  char header[20] = {};
  std::ifstream in(file, std::ios::binary);
  // A file shorter than the 20 header bytes fails the read and counts as no database.
  if (!in.read(header, sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  return header[18] == 2 && header[19] == 2;
}

}  // namespace

// The path is made absolute because the file is looked up again later, when the working directory
// may be another.
Catalog::FrameSnapshot::FrameSnapshot(const fs::path& file) : file_(fs::absolute(file)) {
  // A read transaction on a rollback-journal file (a copy written by VACUUM
  // INTO, a restored backup) would hold a lock that the catalog's own switch
  // to WAL waits for; the file is switched here first.
  if (inWALMode(file_) == false) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    // Owned before the result is checked, since SQLite can hand out a handle that needs closing
    // even when opening fails.
    std::unique_ptr<sqlite3, Close> writer(handle);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(writer.get(), kBusyMilliseconds);
      // A failure shows in the header, read again below.
      sqlite3_exec(writer.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    }
    // An unreadable header fails this test as well as one that still names the old journal mode.
    if (inWALMode(file_) != true) throw CatalogError("open: not in WAL mode");
  }
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(file_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  db_.reset(handle);
  if (rc != SQLITE_OK) {
    // The message is read from the handle, so it must still be open here; there is none when
    // SQLite had no memory for it.
    throw CatalogError("open: " + std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db_.get(), kBusyMilliseconds);
}

// Calls sized once, before the first frame. Its number covers trashed items too and is an upper
// bound: of 10 frames with 3 in the trash, consumer gets 7.
void Catalog::FrameSnapshot::read(const std::function<void(int64_t frames)>& sized, const FrameBlobConsumer& consumer) {
  // Taken before the first row is read, so a file put in this one's place during the read shows up
  // as a change afterwards.
  std::tie(device_, inode_) = fileIdentity(file_);
  sqlite3* db = db_.get();
  step(db, "BEGIN", {}, [](const Row&) {});
  try {
    int64_t frames = 0;
    step(db, "SELECT COUNT(*) FROM frames", {}, [&](const Row& row) { frames = row.integer(0); });
    sized(frames);
    step(db, kLiveFrames, {}, [&](const Row& row) {
      const auto [bytes, size] = row.blob(3);
      consumer(row.integer(0), row.integer(1), row.real(2), bytes, size);
    });
    // Asked inside the transaction, so it belongs to the state the rows came from; a commit made
    // meanwhile by another connection shows as a different number later.
    dataVersion_ = dataVersionOf(db);
  } catch (...) {
    // Ignored on failure: ending a read transaction changes nothing.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  step(db, "COMMIT", {}, [](const Row&) {});
  read_ = true;
}

bool Catalog::FrameSnapshot::unchangedSinceRead() {
  if (!read_) return false;
  try {
    // The version tells of commits to the open file. A file moved into its place leaves that
    // version alone, as this connection still holds the old one, and shows only in the device and
    // inode.
    return dataVersionOf(db_.get()) == dataVersion_ && fileIdentity(file_) == std::make_pair(device_, inode_);
  } catch (const CatalogError&) {
    // Unable to tell counts as changed, so the caller reads again.
    return false;
  }
}

// Work lists.

void Catalog::setContentHash(int64_t itemID, const std::string& hash) {
  // An empty hash is stored as a marker of its own, so the item leaves the list of
  // itemsWithoutHash instead of coming back on each pass.
  run("UPDATE items SET chash=? WHERE id=?", {hash.empty() ? std::string(kHashMarkers.none) : hash, itemID});
}

void Catalog::setDuration(int64_t itemID, double seconds) {
  // 12.5 is stored as it is; 0, a negative number and NaN all fail the comparison and become the
  // marker.
  run("UPDATE items SET duration=? WHERE id=?", {seconds > 0 ? seconds : kDurationMarkers.none, itemID});
}

void Catalog::setDevice(int64_t itemID, const std::string& device, const std::string& source) {
  // The source is what itemsWithoutDevice selects by, so writing it takes the item off that list
  // even when the device is empty.
  run("UPDATE items SET device=?, source=? WHERE id=?", {device, source, itemID});
}

// Pages by id: the caller passes the last id it got. Items that stay pending are passed over, and
// those that leave the list between pages shift nothing, as an offset would.
std::vector<Catalog::Item> Catalog::itemsWithoutGPS(int64_t afterID, int64_t limit) {
  return query(selectItems(" WHERE gps=" + sqlText(kGPSMarkers.pending) + " AND id > ? ORDER BY id LIMIT ?"),
               {afterID, limit}, mapItem);
}

void Catalog::setPlace(int64_t itemID, const std::string& gps, const std::string& place) {
  run("UPDATE items SET gps=?, place=? WHERE id=?", {gps, place, itemID});
}

void Catalog::setSpeech(int64_t itemID, const std::string& text) {
  // Either value ends the pending state, so a video without any speech also counts as done in the
  // speech counts.
  run("UPDATE items SET speech=? WHERE id=?", {text.empty() ? std::string(kSpeechMarkers.none) : text, itemID});
}

std::vector<Catalog::Item> Catalog::itemsWithoutHash(int64_t afterID, int64_t limit) {
  return query(selectItems(" WHERE chash=" + sqlText(kHashMarkers.pending) + " AND id > ? ORDER BY id LIMIT ?"),
               {afterID, limit}, mapItem);
}

std::vector<Catalog::Item> Catalog::videosWithoutDuration(int64_t afterID, int64_t limit) {
  return query(selectItems(" WHERE kind='video' AND duration=" + sqlNumber(kDurationMarkers.pending) +
                           " AND id > ? ORDER BY id LIMIT ?"),
               {afterID, limit}, mapItem);
}

std::vector<Catalog::Item> Catalog::itemsWithoutDevice(int64_t afterID, int64_t limit) {
  return query(selectItems(" WHERE source=" + sqlText(kSourceMarkers.pending) + " AND id > ? ORDER BY id LIMIT ?"),
               {afterID, limit}, mapItem);
}

// Newest first, paged by mtime and id together because several videos can share an mtime. After
// (100, 7) come (100, 5) and (99, 9), but not (100, 8). Requiring a positive duration matches the
// videos that make up the total of the speech counts.
std::vector<Catalog::Item> Catalog::videosWithoutSpeech(double beforeMtime, int64_t beforeID, int64_t limit) {
  return query(selectItems(" WHERE kind='video' AND speech=" + sqlText(kSpeechMarkers.pending) +
                           " AND duration > 0"
                           " AND (mtime < ? OR (mtime = ? AND id < ?)) ORDER BY mtime DESC, id DESC LIMIT ?"),
               {beforeMtime, beforeMtime, beforeID, limit}, mapItem);
}

std::vector<Catalog::Item> Catalog::videoItems() {
  return query(selectItems(" WHERE kind='video' AND gone_at IS NULL ORDER BY mtime DESC"), {}, mapItem);
}

}  // namespace quorvin

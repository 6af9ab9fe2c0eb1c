// Item filters, lookups by id and hash, the frame stream and the back-fill
// work lists.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"

namespace quorvin {

namespace {

using Row = Catalog::Row;
using Value = Catalog::Value;

// "lower(name) LIKE '%.e1' OR lower(name) LIKE '%.e2' ..."
std::string nameTest(const std::vector<std::string>& extensions) {
  // The extensions are spliced into the SQL as they stand, so they must hold no quote and no LIKE
  // wildcard. The list must not be empty either, because both callers wrap the result in
  // parentheses and "()" is not a condition.
  std::string test;
  for (const std::string& ext : extensions) {
    if (!test.empty()) test += " OR ";
    test += "lower(name) LIKE '%." + ext + "'";
  }
  return test;
}

// U_GET_GC_MASK turns the character's general category into a single bit, so one AND tests all
// letter and number categories. Quotes, '%' and '_' are punctuation and fail the test, which is
// what lets formatCondition put the kept text inside a quoted LIKE pattern.
bool isLetterOrNumber(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

}  // namespace

// The map is built on the first call, under C++'s guarantee for static locals, and is not changed
// afterwards, so the reference can be kept and read from any thread.
const std::map<std::string, std::vector<std::string>>& ItemStore::formatFamilies() {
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

// "other" and the family names are tried before a plain extension, so "doc" means the whole
// family, not just names ending in .doc. They are compared before lowering: "DOC" is no family
// name and is read as the extension doc.
std::string ItemStore::formatCondition(const std::string& format) {
  const auto& families = formatFamilies();
  if (format == "other") {
    // "other" is the complement of all the families, so an extension added to a family leaves this
    // group by itself. The inner parentheses matter: NOT binds tighter than OR and would otherwise
    // negate only the first test.
    std::vector<std::string> all;
    for (const auto& [family, extensions] : families) all.insert(all.end(), extensions.begin(), extensions.end());
    return "(kind='other' AND NOT (" + nameTest(all) + "))";
  }
  if (auto family = families.find(format); family != families.end()) {
    return "(kind='other' AND (" + nameTest(family->second) + "))";
  }
  // A single extension: only its letters and numbers reach the SQL text.
  icu::UnicodeString lower = icu::UnicodeString::fromUTF8(format).toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  // Stepping by code point keeps a character outside the basic plane whole instead of testing its
  // two surrogates. For ".MP4" the lowered text is ".mp4", the dot is dropped, and the result is
  // LIKE '%.mp4'.
  for (int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    UChar32 c = lower.char32At(i);
    if (isLetterOrNumber(c)) kept.append(c);
  }
  // A condition that is true for every row keeps the SQL valid after an AND and filters nothing.
  if (kept.isEmpty()) return "1=1";
  std::string ext;
  kept.toUTF8String(ext);
  // Unlike the family conditions, this one does not test kind, so an extension such as "mp4" finds
  // items of any kind.
  return "lower(name) LIKE '%." + ext + "'";
}

std::optional<std::unordered_set<int64_t>> ItemStore::itemIDs(const std::optional<double>& from,
                                                              const std::optional<double>& to,
                                                              const std::optional<std::string>& volumeUUID,
                                                              const std::optional<DurationRange>& duration,
                                                              const std::optional<std::string>& place,
                                                              const std::optional<std::string>& format) {
  auto given = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  // An absent result means "no restriction", while an empty set means "nothing matches"; callers
  // must keep the two apart. An empty string counts as not given.
  if (!from && !to && !given(volumeUUID) && !duration && !given(place) && !given(format)) return std::nullopt;

  std::string sql = "SELECT id FROM items WHERE gone_at IS NULL";
  // Placeholders are matched by position, so each branch below appends its SQL and its values
  // together and in the same order.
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
      // For ", Peru" the two values are "%, Peru", which takes "Cusco, Peru", and "Peru", left
      // after dropping the comma and the space.
      values.emplace_back("%" + *place);
      values.emplace_back(place->substr(2));
    } else {
      sql += " AND place = ?";
      values.emplace_back(*place);
    }
  }
  // The condition carries no placeholders, so it leaves the order of the values alone.
  if (given(format)) sql += " AND " + formatCondition(*format);
  if (duration) {
    // The upper bound is excluded, so adjoining ranges such as 0 to 60 and 60 to 300 never share a
    // video. The test for above 0 keeps out rows without a real length even when the lower bound
    // is 0.
    sql += " AND kind='video' AND duration > 0 AND duration >= ? AND duration < ?";
    values.emplace_back(duration->lower);
    values.emplace_back(duration->upper);
  }
  std::unordered_set<int64_t> ids;
  catalog_.each(Catalog::kSnapshot, sql, values, [&](const Row& row) { ids.insert(row.integer(0)); });
  return ids;
}

std::unordered_set<int64_t> ItemStore::itemIDsFromSource(const std::string& source) {
  std::unordered_set<int64_t> ids;
  catalog_.each("SELECT id FROM items WHERE source=?", {source}, [&](const Row& row) { ids.insert(row.integer(0)); });
  return ids;
}

std::vector<Catalog::Item> ItemStore::items(const std::vector<int64_t>& ids, bool includeTrashed) {
  if (ids.empty()) return {};
  // Rows come in no fixed order, not that of the ids. An id without a row is simply missing, and a
  // repeated id gives one row.
  return catalog_.query(Catalog::selectItems(" WHERE id IN (" + Catalog::placeholderList(ids.size()) + ")" +
                                             (includeTrashed ? "" : " AND gone_at IS NULL")),
                        Catalog::idValues(ids), Catalog::mapItem);
}

std::unordered_map<int64_t, std::string> ItemStore::contentHashes(const std::vector<int64_t>& ids) {
  return catalog_.textByID("SELECT id, chash FROM items WHERE id IN (", ids);
}

std::vector<Catalog::Item> ItemStore::copies(const std::string& hash) {
  // Unrelated items share a marker, so matching on it would report them all as copies of one
  // another.
  if (hash == kHashMarkers.pending || hash == kHashMarkers.none) return {};
  return catalog_.query(Catalog::selectItems(" WHERE chash=? ORDER BY mtime DESC"), {hash}, Catalog::mapItem);
}

std::vector<Catalog::Frame> ItemStore::frames(const std::string& hash) {
  if (hash.empty()) return {};
  auto id = catalog_.queryFirst("SELECT id FROM items WHERE chash=? LIMIT 1", {hash},
                                [](const Row& row) { return row.integer(0); });
  if (!id) return {};
  return frames(*id);
}

std::vector<Catalog::Frame> ItemStore::frames(int64_t itemID) {
  return catalog_.query("SELECT id,item_id,ts,emb FROM frames WHERE item_id=? ORDER BY ts", {itemID},
                        Catalog::mapFrame);
}

void ItemStore::allFrameBlobs(const FrameBlobConsumer& consumer) {
  // The row is read by position: the statement must yield frame id, item id, ts and the embedding
  // blob in that order.
  catalog_.each(Catalog::kSnapshot, Catalog::kLiveFramesSQL, {}, [&](const Row& row) {
    const auto [bytes, size] = row.blob(3);
    consumer(row.integer(0), row.integer(1), row.real(2), bytes, size);
  });
}

int64_t ItemStore::frameCount() {
  auto count = catalog_.query(Catalog::kSnapshot, "SELECT COUNT(*) FROM frames", {},
                              [](const Row& row) { return row.integer(0); });
  return count.empty() ? 0 : count.front();
}

Catalog::ItemText ItemStore::readText(int64_t itemID) {
  return catalog_
      .queryFirst("SELECT ocr, speech FROM items WHERE id = ?", {itemID},
                  [](const Row& row) {
                    return ItemText{row.text(0), row.text(1)};
                  })
      .value_or(ItemText{});
}

std::unordered_map<int64_t, std::string> ItemStore::places(const std::vector<int64_t>& ids) {
  // The place test stands before the id test because textByID continues the text after "IN (". A
  // NULL place fails the comparison too.
  return catalog_.textByID("SELECT id, place FROM items WHERE place <> '' AND id IN (", ids);
}

// Work lists.

void ItemStore::setContentHash(int64_t itemID, const std::string& hash) {
  catalog_.run("UPDATE items SET chash=? WHERE id=?", {hash.empty() ? std::string(kHashMarkers.none) : hash, itemID});
}

void ItemStore::setDuration(int64_t itemID, double seconds) {
  // The comparison is written this way round for NaN: it fails "seconds > 0" and gets the marker,
  // whereas a test for "seconds <= 0" would let it through as a duration.
  catalog_.run("UPDATE items SET duration=? WHERE id=?", {seconds > 0 ? seconds : kDurationMarkers.none, itemID});
}

void ItemStore::setDevice(int64_t itemID, const std::string& device, const std::string& source) {
  // itemsWithoutDevice selects on source alone, so both columns change in one statement: an item
  // leaves that list only with its device stored.
  catalog_.run("UPDATE items SET device=?, source=? WHERE id=?", {device, source, itemID});
}

// The back-fill passes' work lists (positions, hashes, durations, devices,
// speech, preview frames) read a committed snapshot on a pooled connection:
// their scans of every item hold no lock that a search waits for.
std::vector<Catalog::Item> ItemStore::itemsWithoutGPS(int64_t afterID, int64_t limit) {
  // To page, a caller passes the last id it received as the next afterID; items left pending are
  // then passed over instead of being returned again. Trashed items are listed too.
  return catalog_.query(
      Catalog::kSnapshot,
      Catalog::selectItems(" WHERE gps=" + sqlText(kGPSMarkers.pending) + " AND id > ? ORDER BY id LIMIT ?"),
      {afterID, limit}, Catalog::mapItem);
}

void ItemStore::setPlace(int64_t itemID, const std::string& gps, const std::string& place) {
  catalog_.run("UPDATE items SET gps=?, place=? WHERE id=?", {gps, place, itemID});
}

void ItemStore::setSpeech(int64_t itemID, const std::string& text) {
  catalog_.run("UPDATE items SET speech=? WHERE id=?",
               {text.empty() ? std::string(kSpeechMarkers.none) : text, itemID});
}

std::vector<Catalog::Item> ItemStore::itemsWithoutHash(int64_t afterID, int64_t limit) {
  return catalog_.query(
      Catalog::kSnapshot,
      Catalog::selectItems(" WHERE chash=" + sqlText(kHashMarkers.pending) + " AND id > ? ORDER BY id LIMIT ?"),
      {afterID, limit}, Catalog::mapItem);
}

std::vector<Catalog::Item> ItemStore::videosWithoutDuration(int64_t afterID, int64_t limit) {
  return catalog_.query(Catalog::kSnapshot,
                        Catalog::selectItems(" WHERE kind='video' AND duration=" + sqlNumber(kDurationMarkers.pending) +
                                             " AND id > ? ORDER BY id LIMIT ?"),
                        {afterID, limit}, Catalog::mapItem);
}

std::vector<Catalog::Item> ItemStore::itemsWithoutDevice(int64_t afterID, int64_t limit) {
  return catalog_.query(
      Catalog::kSnapshot,
      Catalog::selectItems(" WHERE source=" + sqlText(kSourceMarkers.pending) + " AND id > ? ORDER BY id LIMIT ?"),
      {afterID, limit}, Catalog::mapItem);
}

std::vector<Catalog::Item> ItemStore::videosWithoutSpeech(double beforeMtime, int64_t beforeID, int64_t limit) {
  // The position is the pair (mtime, id), which is why beforeMtime is bound twice. With videos
  // (50, id 9), (50, id 7) and (40, id 12), the page after (50, 9) starts at id 7 through the tie
  // test and goes on to id 12 through the smaller mtime. A video is listed only once it has a
  // duration above 0.
  return catalog_.query(
      Catalog::kSnapshot,
      Catalog::selectItems(" WHERE kind='video' AND speech=" + sqlText(kSpeechMarkers.pending) +
                           " AND duration > 0"
                           " AND (mtime < ? OR (mtime = ? AND id < ?)) ORDER BY mtime DESC, id DESC LIMIT ?"),
      {beforeMtime, beforeMtime, beforeID, limit}, Catalog::mapItem);
}

std::vector<Catalog::Item> ItemStore::videoItems() {
  return catalog_.query(Catalog::kSnapshot,
                        Catalog::selectItems(" WHERE kind='video' AND gone_at IS NULL ORDER BY mtime DESC"), {},
                        Catalog::mapItem);
}

}  // namespace quorvin

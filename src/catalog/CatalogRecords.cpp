// Record types of the catalog and their row mappers.
#include <charconv>
#include <functional>

#include "catalog/Catalog.h"
#include "platform/HashCombine.h"

namespace quorvin {

// The inverse of rawValue, and case-sensitive: "Photo" is absent. A new kind must be added to both
// functions, or stored rows of it are read by mapItem as photos.
std::optional<CatalogRecords::Kind> CatalogRecords::kindFromRawValue(std::string_view raw) {
  if (raw == "photo") return Kind::photo;
  if (raw == "video") return Kind::video;
  if (raw == "other") return Kind::other;
  return std::nullopt;
}

std::string CatalogRecords::rawValue(Kind kind) {
  switch (kind) {
    case Kind::photo:
      return "photo";
    case Kind::video:
      return "video";
    case Kind::other:
      return "other";
  }
  // Reached only by a value outside the enum.
  return "photo";
}

// Only adds the quotes and escapes nothing, so a marker must not contain a single quote.
std::string CatalogRecords::sqlText(std::string_view marker) { return "'" + std::string(marker) + "'"; }

// to_chars writes the shortest text that reads back as the same double, whatever the locale, so -1
// becomes "-1". It adds no terminating zero, hence the string is built from the two pointers.
std::string CatalogRecords::sqlNumber(double marker) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, marker).ptr);
}

// The one table behind selectItems, mapItem, insertItemSQL and insertItemValues. A null reader
// keeps a column out of the SELECT, as for indexed_at, and a null binder keeps it out of the
// INSERT, as for id, which the database assigns. Adding or moving an entry here changes the
// statements and their values together.
std::span<const Catalog::ItemColumn> Catalog::itemColumns() {
  static constexpr ItemColumn columns[] = {
      {"id", [](const Row& row, int c, Item& item) { item.id = row.integer(c); }, nullptr},
      {"volume_uuid", [](const Row& row, int c, Item& item) { item.volumeUUID = row.text(c); },
       [](const NewItem& item, double) { return Value(item.volumeUUID); }},
      {"rel_path", [](const Row& row, int c, Item& item) { item.relativePath = row.text(c); },
       [](const NewItem& item, double) { return Value(item.relativePath); }},
      {"name", [](const Row& row, int c, Item& item) { item.name = row.text(c); },
       [](const NewItem& item, double) { return Value(lastPathComponent(item.relativePath)); }},
      // Anything but "video" and "other" reads as a photo.
      {"kind",
       [](const Row& row, int c, Item& item) { item.kind = kindFromRawValue(row.text(c)).value_or(Kind::photo); },
       [](const NewItem& item, double) { return Value(rawValue(item.kind)); }},
      {"mtime", [](const Row& row, int c, Item& item) { item.mtime = row.real(c); },
       [](const NewItem& item, double) { return Value(item.mtime); }},
      {"size", [](const Row& row, int c, Item& item) { item.size = row.integer(c); },
       [](const NewItem& item, double) { return Value(item.size); }},
      {"indexed_at", nullptr, [](const NewItem&, double now) { return Value(now); }},
      {"ocr", nullptr, [](const NewItem& item, double) { return Value(item.ocr); }},
      {"chash", nullptr, [](const NewItem& item, double) { return Value(item.contentHash); }},
      {"duration", [](const Row& row, int c, Item& item) { item.duration = row.real(c); },
       [](const NewItem& item, double) { return Value(item.duration); }},
      {"device", [](const Row& row, int c, Item& item) { item.device = row.text(c); },
       [](const NewItem& item, double) { return Value(item.device); }},
      // A pending source reads as "".
      {"source",
       [](const Row& row, int c, Item& item) {
         item.source = row.text(c);
         // The "none" marker is empty as well, so an Item does not tell a pending source from one
         // that was not found.
         if (item.source == kSourceMarkers.pending) item.source.clear();
       },
       [](const NewItem& item, double) { return Value(item.source); }},
  };
  return columns;
}

// The column list is built once, on the first call. The tail is appended as it stands, so it must
// begin with a space, as in " WHERE id=?". Column names carry no table name, so joining a table
// that shares one of them makes the statement ambiguous.
std::string Catalog::selectItems(const std::string& tail) {
  static const std::string select = [] {
    std::string sql = "SELECT ";
    bool first = true;
    for (const ItemColumn& column : itemColumns()) {
      if (column.read == nullptr) continue;
      sql += first ? "" : ",";
      sql += column.name;
      first = false;
    }
    return sql + " FROM items";
  }();
  return select + tail;
}

// The row must come from selectItems, because values are found by position alone.
Catalog::Item Catalog::mapItem(const Row& row) {
  Item item;
  int index = 0;
  for (const ItemColumn& column : itemColumns()) {
    // The index moves only for columns that are read. Duration is entry 10 of the table, counted
    // from 0, but result column 7, since indexed_at, ocr and chash are not selected.
    if (column.read != nullptr) column.read(row, index++, item);
  }
  return item;
}

// Built once and kept for the life of the program, so the reference stays valid. Names and marks
// come from the same count: 12 of the 13 columns, all but id.
const std::string& Catalog::insertItemSQL() {
  static const std::string insert = [] {
    std::string names;
    size_t count = 0;
    for (const ItemColumn& column : itemColumns()) {
      if (column.bind == nullptr) continue;
      names += count++ == 0 ? "" : ",";
      names += column.name;
    }
    return "INSERT INTO items(" + names + ") VALUES(" + placeholderList(count) + ")";
  }();
  return insert;
}

// Walks the table in the same order and with the same test as insertItemSQL, which is what puts
// each value at its own mark. The time is passed in and used for indexed_at.
std::vector<Catalog::Value> Catalog::insertItemValues(const NewItem& item, double now) {
  std::vector<Value> values;
  for (const ItemColumn& column : itemColumns()) {
    if (column.bind != nullptr) values.push_back(column.bind(item, now));
  }
  return values;
}

// Columns: uuid, name, mount_path, last_seen, live item count.
Catalog::Volume Catalog::mapVolume(const Row& row) {
  Volume volume;
  volume.uuid = row.text(0);
  volume.name = row.text(1);
  // NULL becomes an absent path, which is how setVolumeOffline marks a volume.
  volume.mountPath = row.optionalText(2);
  volume.lastSeen = row.real(3);
  volume.itemCount = row.integer(4);
  return volume;
}

// Columns: id, item_id, ts, emb.
Catalog::Frame Catalog::mapFrame(const Row& row) {
  Frame frame;
  // The blob is decoded into floats here, while handFrames passes on the stored bytes.
  frame.embedding = row.embedding(3);
  frame.frameID = row.integer(0);
  frame.itemID = row.integer(1);
  frame.ts = row.real(2);
  return frame;
}

}  // namespace quorvin

// Mixes in the same fields that operator== compares, so equal items hash equally. A field left out
// of the comparison must stay out of here too.
size_t std::hash<quorvin::CatalogRecords::Item>::operator()(const quorvin::CatalogRecords::Item& item) const noexcept {
  using quorvin::hashCombine;
  using quorvin::hashDouble;
  size_t seed = 0;
  std::hash<std::string> hs;
  hashCombine(seed, std::hash<int64_t>{}(item.id));
  hashCombine(seed, hs(item.volumeUUID));
  hashCombine(seed, hs(item.relativePath));
  hashCombine(seed, hs(item.name));
  hashCombine(seed, std::hash<int>{}(static_cast<int>(item.kind)));
  hashCombine(seed, hashDouble(item.mtime));
  hashCombine(seed, std::hash<int64_t>{}(item.size));
  hashCombine(seed, hashDouble(item.duration));
  hashCombine(seed, hs(item.device));
  hashCombine(seed, hs(item.source));
  return seed;
}

// Covers the five fields of operator==, including lastSeen and itemCount, so a volume's hash
// changes when it is seen again or gains an item. One used as a key must not be modified in place.
size_t std::hash<quorvin::CatalogRecords::Volume>::operator()(
    const quorvin::CatalogRecords::Volume& volume) const noexcept {
  using quorvin::hashCombine;
  using quorvin::hashDouble;
  size_t seed = 0;
  std::hash<std::string> hs;
  hashCombine(seed, hs(volume.uuid));
  hashCombine(seed, hs(volume.name));
  // An absent path must not be dereferenced, so it mixes in a fixed number instead. A present but
  // empty path goes through the string hash, as operator== treats the two as different.
  hashCombine(seed, volume.mountPath ? hs(*volume.mountPath) : 0x51ed2701u);
  hashCombine(seed, hashDouble(volume.lastSeen));
  hashCombine(seed, std::hash<int64_t>{}(volume.itemCount));
  return seed;
}

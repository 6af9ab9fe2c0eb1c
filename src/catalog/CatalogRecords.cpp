// Record types of the catalog and their row mappers.
#include <functional>

#include "catalog/Catalog.h"
#include "platform/HashCombine.h"

namespace quorvin {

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
  return "photo";
}

// The columns mapItem reads, in its order.
const char* const Catalog::kItemColumns = "id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source";

std::string Catalog::selectItems(const std::string& tail) {
  return std::string("SELECT ") + kItemColumns + " FROM items" + tail;
}

Catalog::Item Catalog::mapItem(const Row& row) {
  Item item;
  item.id = row.integer(0);
  item.volumeUUID = row.text(1);
  item.relativePath = row.text(2);
  item.name = row.text(3);
  // Anything but "video" and "other" reads as a photo.
  item.kind = kindFromRawValue(row.text(4)).value_or(Kind::photo);
  item.mtime = row.real(5);
  item.size = row.integer(6);
  item.duration = row.real(7);
  item.device = row.text(8);
  item.source = row.text(9);
  if (item.source == "?") item.source.clear();
  return item;
}

// Columns: uuid, name, mount_path, last_seen, live item count.
Catalog::Volume Catalog::mapVolume(const Row& row) {
  Volume volume;
  volume.uuid = row.text(0);
  volume.name = row.text(1);
  volume.mountPath = row.optionalText(2);
  volume.lastSeen = row.real(3);
  volume.itemCount = row.integer(4);
  return volume;
}

// Columns: id, item_id, ts, emb.
Catalog::Frame Catalog::mapFrame(const Row& row) {
  Frame frame;
  frame.embedding = row.embedding(3);
  frame.frameID = row.integer(0);
  frame.itemID = row.integer(1);
  frame.ts = row.real(2);
  return frame;
}

}  // namespace quorvin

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

size_t std::hash<quorvin::CatalogRecords::Volume>::operator()(
    const quorvin::CatalogRecords::Volume& volume) const noexcept {
  using quorvin::hashCombine;
  using quorvin::hashDouble;
  size_t seed = 0;
  std::hash<std::string> hs;
  hashCombine(seed, hs(volume.uuid));
  hashCombine(seed, hs(volume.name));
  hashCombine(seed, volume.mountPath ? hs(*volume.mountPath) : 0x51ed2701u);
  hashCombine(seed, hashDouble(volume.lastSeen));
  hashCombine(seed, std::hash<int64_t>{}(volume.itemCount));
  return seed;
}

// What a scan of a folder would find, from its entries and the catalog alone.
#include "core/Catalog.h"
#include "core/Indexer.h"
#include "core/MediaPreprocess.h"
#include "core/VolumeInfo.h"
#include "platform/TreeWalk.h"

namespace quorvin {

namespace fs = std::filesystem;

Indexer::Preview Indexer::preview(const fs::path& rootGiven) {
  Preview counts;
  try {
    const fs::path root = VolumeInfo::resolvedPath(rootGiven);
    const std::optional<VolumeInfo> vol = VolumeInfo::forPath(root);
    // Without a known volume there is no key to look rows up by: the relative root stays empty and
    // each media file found counts as still to scan.
    const std::string rootRel = vol ? vol->relativePath(root) : std::string();
    walk(root, [&](const fs::path& file, const TreeEntry& entry) {
      std::string ext = lowerExtension(file);
      bool video = videoExtensions().count(ext) > 0;
      // Video is tested first, so an extension in both sets would count as a video.
      if (!video && imageExtensions().count(ext) == 0) return;
      if (!entry.described || !entry.regular) return;
      ++(video ? counts.videos : counts.photos);
      std::optional<Catalog::ItemSignature> row;
      if (vol) {
        try {
          row = catalog_->itemSignature(vol->uuid(), relativeBelow(rootRel, root, file));
        } catch (const std::exception&) {
        }
      }
      // A failed lookup leaves the row empty and lands here too. Three photos and one video, two
      // of them with an unchanged time and size, give photos 3, videos 1, toScan 2.
      if (!row || !sameSignature(row->mtime, row->size, entry.mtime, entry.size)) ++counts.toScan;
    });
  } catch (const std::exception&) {
    // Whatever was counted stands.
  }
  return counts;
}

}  // namespace quorvin

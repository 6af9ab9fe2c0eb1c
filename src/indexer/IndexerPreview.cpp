// What a scan of a folder would find, from its entries and the catalog alone.
#include "analysis/MediaPreprocess.h"
#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/UnreadableFiles.h"
#include "indexer/VolumeInfo.h"
#include "platform/TreeWalk.h"

namespace quorvin {

namespace fs = std::filesystem;

// Shares walk() and staleness() with the real scan, so exclusions and the test for changed files
// agree with it, but queues nothing.
Indexer::ScanPreview Indexer::previewScan(const fs::path& rootGiven) {
  ScanPreview counts;
  try {
    const fs::path root = VolumeInfo::resolvedPath(rootGiven);
    const std::optional<VolumeInfo> vol = VolumeInfo::forPath(root);
    const std::string rootRel = vol ? vol->relativePath(root) : std::string();
    const Signatures signatures = signaturesOf(vol);
    walk(root, [&](const fs::path& file, const TreeEntry& entry) {
      if (!isMediaFile(file)) return;
      // Without a volume the signatures are empty too, so the empty path matches no row and each
      // regular media file counts as stale.
      const Staleness state = staleness(signatures, vol ? relativeBelow(rootRel, root, file) : std::string(), entry);
      if (state == Staleness::skipped) return;
      ++(isVideoFile(file) ? counts.videos : counts.photos);
      // Ten photos, three stale and one of those recorded unreadable at this size and time, give
      // photos 10 and toScan 2. Current files that only lack pictures are not counted here, though
      // walkForScan queues them.
      if (state == Staleness::stale && !unreadable_->recorded(file, {entry.size, entry.mtime})) ++counts.toScan;
    });
  } catch (const std::exception&) {
    // Whatever was counted stands.
  }
  return counts;
}

}  // namespace quorvin

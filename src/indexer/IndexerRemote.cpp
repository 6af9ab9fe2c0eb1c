// Remote items: cloud-drive files pushed in with their metadata and an
// optional picture, catalogued like local files and marked remote.
#include <cmath>
#include <stdexcept>

#include "analysis/DeviceInfo.h"
#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "analysis/TextRecognition.h"
#include "analysis/VideoSampler.h"
#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerSteps.h"

namespace quorvin {

namespace {

// A position given from outside: both halves present, finite and on the globe.
std::optional<DeviceInfo::Position> givenPosition(std::optional<double> lat, std::optional<double> lon) {
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  return DeviceInfo::Position{*lat, *lon};
}

}  // namespace

int64_t Indexer::indexRemote(const std::string& volumeUUID, const std::string& relativePath,
                             const std::string& remoteID, Catalog::Kind kind, double mtime, int64_t size,
                             double duration, const std::optional<Image>& image, std::optional<double> lat,
                             std::optional<double> lon) {
  const double ts = kind == Catalog::Kind::video ? 0.0 : -1.0;
  const bool analysed = image && kind != Catalog::Kind::other;

  // Everything that can fail before the catalog changes.
  std::vector<Catalog::FrameInput> frames;
  std::string ocr;
  if (analysed) {
    if (!encoder_) throw std::runtime_error("remote import: no image encoder");
    frames.push_back({ts, encoder_->embed(prepareImage(*image))});
    if (stageOCR_) ocr = indexer_steps::singleSpaced(TextRecognition::text(*image, indexer_steps::ocrLanguages()));
  }
  auto old = catalog_->itemSignature(volumeUUID, relativePath);
  // A trashed row at the path is replaced as well; its files go with it.
  auto trashed = catalog_->goneItem(volumeUUID, relativePath);
  if (old) {
    dropFromIndex(old->id);
    removeThumbnails({old->id});
  }
  if (trashed) removeThumbnails({trashed->id});

  int64_t id = catalog_->upsertItem({volumeUUID, relativePath, kind, mtime, size, frames, ocr,
                                     std::string(Catalog::kHashMarkers.none), duration, "",
                                     std::string(Catalog::kSourceMarkers.none)});
  catalog_->setRemote(id, remoteID);
  auto place = indexer_steps::placeText(givenPosition(lat, lon));
  catalog_->setPlace(id, place.gps, place.place);
  if (!frames.empty()) addToIndex(id);

  if (image) {
    // Always written, at most kRemoteThumbSide, whatever the thumbnail settings say.
    writeThumbnail(id, *image, kRemoteThumbSide);
    if (kind != Catalog::Kind::other) indexFaces(id, {VideoSampler::Frame{ts, *image}});
  }
  return id;
}

}  // namespace quorvin

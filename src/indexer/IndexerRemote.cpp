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
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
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

int64_t Indexer::indexRemote(RemoteImport file) {
  const std::string& volumeUUID = file.volumeUUID;
  const std::string& relativePath = file.relativePath;
  const Catalog::Kind kind = file.kind;
  Work work{.volumeUUID = volumeUUID, .rel = relativePath, .kind = kind, .size = file.size};
  work.metadata.position = givenPosition(file.lat, file.lon);
  work.picture = std::move(file.image);
  work.ts = kind == Catalog::Kind::video ? 0.0 : -1.0;

  // Everything that can fail before the catalog changes.
  runSteps(StepPhase::analyse, StepSource::remote, work);
  const std::vector<Catalog::FrameInput>& frames = work.frames;
  const std::string& ocr = work.ocr;
  auto old = catalog_->items().itemSignature(volumeUUID, relativePath);
  // A trashed row at the path is replaced as well; its files go with it.
  auto trashed = catalog_->trash().trashedItem(volumeUUID, relativePath);
  if (old) {
    dropFromIndex(old->id);
    removeThumbnails({old->id});
  }
  if (trashed) removeThumbnails({trashed->id});

  int64_t id = catalog_->items().upsertItem({volumeUUID, relativePath, kind, file.mtime, file.size, frames, ocr,
                                     std::string(Catalog::kHashMarkers.none), file.duration, "",
                                     std::string(Catalog::kSourceMarkers.none)});
  catalog_->trash().setRemote(id, file.remoteID);
  dropSupersededRemotes(volumeUUID);
  work.id = id;
  runSteps(StepPhase::record, StepSource::remote, work);
  if (!frames.empty()) addToIndex(id);
  runSteps(StepPhase::finish, StepSource::remote, work);
  return id;
}

void Indexer::dropSupersededRemotes(const std::string& volumeUUID) {
  try {
    const std::vector<int64_t> superseded = catalog_->trash().supersededRemoteItems(volumeUUID);
    const std::vector<int64_t> deleted =
        Catalog::idsWritten(superseded, [&](const std::vector<int64_t>& ids) { catalog_->items().deleteItems(ids); });
    for (int64_t old : deleted) dropFromIndex(old);
    removeThumbnails(deleted);
  } catch (const std::exception&) {
    // The end of the sync takes them away.
  }
}

// The picture of a remote photo or video is analysed; one of another kind
// is only its thumbnail.
void Indexer::embedRemote(Work& work) {
  if (!work.picture || work.kind == Catalog::Kind::other) return;
  if (!encoder_) throw std::runtime_error("remote import: no image encoder");
  work.frames.push_back({work.ts, encoder_->embed(prepareImage(*work.picture))});
}

void Indexer::readRemoteText(Work& work) {
  if (!work.picture || work.kind == Catalog::Kind::other || !stageOCR_) return;
  work.ocr = indexer_steps::singleSpaced(TextRecognition::text(*work.picture, indexer_steps::ocrLanguages()));
}

void Indexer::storeGivenPlace(Work& work) {
  auto place = indexer_steps::placeText(work.metadata.position);
  catalog_->items().setPlace(work.id, place.gps, place.place);
}

void Indexer::findRemoteFaces(Work& work) {
  if (!work.picture || work.kind == Catalog::Kind::other) return;
  indexFaces(work.id, {VideoSampler::Frame{work.ts, *work.picture}});
}

}  // namespace quorvin

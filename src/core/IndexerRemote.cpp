// Remote items: cloud-drive files pushed in with their metadata and an
// optional picture, catalogued like local files and marked remote.
#include <cmath>
#include <stdexcept>

#include "core/Catalog.h"
#include "core/DeviceInfo.h"
#include "core/Encoders.h"
#include "core/Faces.h"
#include "core/Indexer.h"
#include "core/IndexerSteps.h"
#include "core/MediaPreprocess.h"
#include "core/SearchIndex.h"
#include "core/TextRecognition.h"

namespace quorvin {

namespace {

const std::vector<std::string> kOCRLanguages = {"id-ID", "en-US"};
constexpr double kFaceMinSide = 0.06;
constexpr double kFaceQualityFloor = 0.25;

// The words of a recognised text joined by single spaces.
std::string singleSpaced(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      if (!out.empty()) out += ' ';
      out.append(text, at, end - at);
    }
    at = end + 1;
  }
  return out;
}

// A position given from outside: both halves present, finite and on the globe.
std::optional<DeviceInfo::Position> givenPosition(std::optional<double> lat, std::optional<double> lon) {
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  return DeviceInfo::Position{*lat, *lon};
}

// Detects the faces of the picture and files each into a person. Faces of
// low quality, faces that cannot be embedded or stored are skipped; nothing
// here throws.
void fileFaces(Indexer& indexer, int64_t itemID, double ts, const Image& image) {
  if (!indexer.faceScanEnabled() || image.empty()) return;
  auto faces = indexer.faces();
  if (!faces || !faces->encoder || !faces->clusters) return;
  Catalog& catalog = *indexer.catalog();
  for (const auto& face : FaceDetector::faces(image, kFaceMinSide)) {
    if (face.quality < kFaceQualityFloor) continue;
    try {
      std::vector<float> embedding = faces->encoder->embed(face.aligned);
      if (embedding.empty()) continue;
      int64_t person = faces->clusters
                           ->assign(embedding,
                                    [&catalog]() -> int64_t {
                                      try {
                                        return catalog.newPerson();
                                      } catch (const std::exception&) {
                                        return -1;
                                      }
                                    })
                           .person;
      if (person <= 0) continue;
      Catalog::Box box{face.box.minX() / image.width, face.box.minY() / image.height, face.box.width / image.width,
                       face.box.height / image.height};
      int64_t faceID = catalog.addFace(itemID, person, ts, box, face.quality, embedding);
      try {
        catalog.setPersonCover(person, faceID);
      } catch (const std::exception&) {
      }
    } catch (const std::exception&) {
    }
  }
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
    if (stageOCR_) ocr = singleSpaced(TextRecognition::text(*image, kOCRLanguages));
  }
  auto old = catalog_->itemSignature(volumeUUID, relativePath);
  // A trashed row at the path is replaced as well; its files go with it.
  auto trashed = catalog_->goneItem(volumeUUID, relativePath);
  if (old) {
    if (index_) index_->remove(old->id);
    removeThumbnails({old->id});
  }
  if (trashed) removeThumbnails({trashed->id});

  int64_t id = catalog_->upsertItem(volumeUUID, relativePath, kind, mtime, size, frames, ocr, "-", duration, "", "");
  catalog_->setRemote(id, remoteID);
  auto place = indexer_steps::placeText(givenPosition(lat, lon));
  catalog_->setPlace(id, place.gps, place.place);
  if (!frames.empty() && index_) index_->append(id, catalog_->frames(id));

  if (image) {
    // Always written, at most kRemoteThumbSide, whatever the thumbnail settings say.
    writeThumbnail(id, *image, kRemoteThumbSide);
    if (kind != Catalog::Kind::other) fileFaces(*this, id, ts, *image);
  }
  return id;
}

}  // namespace quorvin

// The per-file pipeline: one photo or video becomes its catalog row with
// frames, its vector-index rows, thumbnail, preview frames and faces.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "analysis/DeviceInfo.h"
#include "analysis/Encoders.h"
#include "analysis/Faces.h"
#include "analysis/MediaPreprocess.h"
#include "analysis/TextRecognition.h"
#include "analysis/VideoSampler.h"
#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerSteps.h"
#include "indexer/VolumeInfo.h"
#include "platform/Files.h"
#include "platform/ImageDecoder.h"
#include "platform/PlainText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kOCRStride = 3;
constexpr int64_t kFaceStride = 4;
constexpr double kFaceMinSide = 0.06;
constexpr float kFaceQualityFloor = 0.25f;
constexpr int kGreySide = 16;

}  // namespace

Indexer::PathClaim::PathClaim(Indexer& indexer, std::string key) : indexer_(indexer), key_(std::move(key)) {
  MutexLock lock(indexer_.lock_);
  indexer_.inWorkChanged_.wait(lock.unique(), [&] {
    indexer_.lock_.assertHeld();  // the wait runs its predicate with the lock held
    return indexer_.inWork_.count(key_) == 0;
  });
  indexer_.inWork_.insert(key_);
}

Indexer::PathClaim::~PathClaim() {
  {
    MutexLock lock(indexer_.lock_);
    indexer_.inWork_.erase(key_);
  }
  indexer_.inWorkChanged_.notify_all();
}

double Indexer::difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
  return static_cast<double>(sum) / static_cast<double>(n);
}

double Indexer::sameFrame() {
  static const double value = [] {
    const char* text = std::getenv("QUORVIN_SAME_FRAME");
    auto parsed = text ? parseDecimal(text) : std::nullopt;
    return parsed ? *parsed : 6.0;
  }();
  return value;
}

std::vector<uint8_t> Indexer::greyRendering(const Image& image) {
  if (image.empty()) return {};
  Image small = resized(image, kGreySide, kGreySide);
  std::vector<uint8_t> grey(static_cast<size_t>(kGreySide) * kGreySide);
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* p = small.rgb.data() + i * 3;
    grey[i] = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
  }
  return grey;
}

Image Indexer::decodeForIndexing(const fs::path& file) {
  auto image = decodeImage(file, 2 * clipSide);
  if (!image) throw PreprocessError::unreadable(file);
  return std::move(*image);
}

std::vector<float> Indexer::embedImage(const Image& image) {
  if (!encoder_) throw std::runtime_error("no image encoder");
  return encoder_->embed(prepareImage(image));
}

Indexer::FrameAnalysis Indexer::analyseFrames(const std::vector<VideoSampler::Frame>& samples) {
  FrameAnalysis out;
  std::optional<std::vector<float>> lastEmbedding;
  std::vector<uint8_t> lastGrey;  // empty: that frame had no rendering
  for (size_t j = 0; j < samples.size(); ++j) {
    const VideoSampler::Frame& sample = samples[j];
    std::vector<uint8_t> grey = greyRendering(sample.image);
    if (lastEmbedding && !lastGrey.empty() && !grey.empty() && difference(lastGrey, grey) < sameFrame()) {
      // Later frames are still compared with the frame really embedded.
      out.frames.push_back({sample.ts, *lastEmbedding});
    } else {
      std::vector<float> embedding = embedImage(sample.image);
      out.frames.push_back({sample.ts, embedding});
      lastEmbedding = std::move(embedding);
      lastGrey = std::move(grey);
    }
    if (j % kOCRStride == 0) {
      out.ocr += ' ';
      out.ocr += TextRecognition::text(sample.image, indexer_steps::ocrLanguages());
    }
    if (j % kFaceStride == 0) out.faceImages.push_back(sample);
  }
  return out;
}

void Indexer::addToIndex(int64_t itemID) {
  if (index_) index_->append(itemID, catalog_->frames(itemID));
}

void Indexer::dropFromIndex(int64_t itemID) {
  if (index_) index_->remove(itemID);
}

std::optional<int64_t> Indexer::replacedRow(const VolumeInfo& volume, const std::string& rel) {
  auto row = catalog_->itemSignature(volume.uuid(), rel);
  if (!row) return std::nullopt;
  return row->id;
}

void Indexer::retireRow(int64_t replaced) {
  dropFromIndex(replaced);
  removeThumbnails({replaced});
}

void Indexer::recordPlace(int64_t itemID, const std::optional<DeviceInfo::Position>& position) {
  auto text = indexer_steps::placeText(position);
  try {
    catalog_->setPlace(itemID, text.gps, text.place);
  } catch (const std::exception&) {
    // The row keeps its pending position for the place back-fill.
  }
}

bool Indexer::keepUnchangedContent(int64_t id, bool inTrash, const std::string& hash, double mtime) {
  if (hash.empty()) return false;
  auto stored = catalog_->contentHashes({id});
  auto it = stored.find(id);
  if (it == stored.end() || it->second != hash) return false;
  catalog_->setMtime(id, mtime);
  // A trash purge that brought it back meanwhile gave the index its rows.
  if (inTrash && catalog_->restore(id)) {
    addToIndex(id);
    notifyCatalogChanged();
  }
  return true;
}

std::optional<std::string> Indexer::processFile(const fs::path& file, const VolumeInfo& volume,
                                                MissingPictures missing) {
  std::string message;
  try {
    processFileOrThrow(file, volume, missing);
    return std::nullopt;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  std::string text = file.filename().string() + ": " + message;
  updateProgress([&](Progress& p) { p.lastError = text; });
  return text;
}

void Indexer::processFileOrThrow(const fs::path& file, const VolumeInfo& volume, MissingPictures missing) {
  const std::string rel = volume.relativePath(file);
  PathClaim claim(*this, volume.uuid() + "\n" + rel);

  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  // A link, folder, pipe or device is never read, whatever its name.
  if (!S_ISREG(st.st_mode)) return;
  const double mtime = modificationTime(st);
  const auto size = static_cast<int64_t>(st.st_size);

  auto live = catalog_->itemSignature(volume.uuid(), rel);
  if (live && sameSignature(live->mtime, live->size, mtime, size)) {
    if (missing.any()) remakePictures(file, *live, isVideoFile(file), missing);
    return;
  }

  auto gone = catalog_->goneItem(volume.uuid(), rel);
  if (gone && sameSignature(gone->mtime, gone->size, mtime, size)) {
    if (catalog_->restore(gone->id)) {
      addToIndex(gone->id);
      notifyCatalogChanged();
    }
    return;
  }

  const bool isVideo = isVideoFile(file);
  const std::string hash = stageHash_ ? contentHash(file, size) : std::string();
  // Touched but not changed: the row keeps its id, thumbnail, previews,
  // text, faces and tags.
  if (live && keepUnchangedContent(live->id, false, hash, mtime)) return;
  if (gone) {
    if (keepUnchangedContent(gone->id, true, hash, mtime)) return;
    removeThumbnails({gone->id});
  }

  const DeviceInfo::Metadata metadata = DeviceInfo::read(file, isVideo);
  const Catalog::Kind kind = isVideo ? Catalog::Kind::video : Catalog::Kind::photo;

  auto known = hash.empty() ? std::vector<Catalog::Frame>() : catalog_->frames(hash);
  if (!known.empty()) {
    writeCopy(volume, rel, kind, mtime, size, hash, known, metadata);
    return;
  }

  std::vector<Catalog::FrameInput> frames;
  std::vector<VideoSampler::Frame> faceImages, previews;
  std::optional<Image> thumbSource;
  std::string ocr;
  double duration = 0;
  if (isVideo) {
    auto [samples, seconds] =
        VideoSampler::sampleWithDuration(file, VideoSampler::framesPerVideo(), VideoSampler::sampleSide());
    duration = seconds;
    FrameAnalysis analysis = analyseFrames(samples);
    frames = std::move(analysis.frames);
    faceImages = std::move(analysis.faceImages);
    ocr = std::move(analysis.ocr);
    if (!samples.empty()) thumbSource = samples.front().image;
    previews = spread(samples, indexer_steps::kPreviewFrames);
  } else {
    Image image = decodeForIndexing(file);
    frames.push_back({-1.0, stageEmbed_ ? embedImage(image) : std::vector<float>(static_cast<size_t>(embeddingDim()))});
    if (stageOCR_) ocr = TextRecognition::text(image, indexer_steps::ocrLanguages());
    faceImages.push_back({-1.0, image});
    thumbSource = std::move(image);
  }

  auto replaced = replacedRow(volume, rel);
  const int64_t id = catalog_->upsertItem(volume.uuid(), rel, kind, mtime, size, frames,
                                          indexer_steps::singleSpaced(ocr), hash, duration, metadata.capture.device,
                                          std::string(DeviceInfo::rawValue(metadata.capture.source)));
  if (replaced) retireRow(*replaced);
  recordPlace(id, metadata.position);
  addToIndex(id);
  if (stageThumb_) {
    if (thumbSource) {
      writeThumbnail(id, *thumbSource, thumbSide_);
    } else {
      writeThumbnail(id, file);
    }
  }
  for (const auto& preview : previews) writePreviewFrame(preview.image, id, preview.ts);
  indexFaces(id, faceImages);
}

void Indexer::writeCopy(const VolumeInfo& volume, const std::string& rel, Catalog::Kind kind, double mtime,
                        int64_t size, const std::string& hash, const std::vector<Catalog::Frame>& known,
                        const DeviceInfo::Metadata& metadata) {
  auto replaced = replacedRow(volume, rel);
  std::vector<Catalog::Item> copies;
  try {
    copies = catalog_->copies(hash);
  } catch (const std::exception&) {
  }
  const double duration = copies.empty() ? 0 : copies.front().duration;
  std::vector<Catalog::FrameInput> frames;
  frames.reserve(known.size());
  for (const auto& frame : known) frames.push_back({frame.ts, frame.embedding});
  const int64_t id =
      catalog_->upsertItem(volume.uuid(), rel, kind, mtime, size, frames, "", hash, duration, metadata.capture.device,
                           std::string(DeviceInfo::rawValue(metadata.capture.source)));
  if (replaced) retireRow(*replaced);
  recordPlace(id, metadata.position);
  addToIndex(id);
  try {
    // The rows the write replaced at this path are no source any more.
    for (const auto& copy : copies) {
      if (copy.id == id || (copy.volumeUUID == volume.uuid() && copy.relativePath == rel)) continue;
      copyThumbnail(copy.id, id);
      // Only videos have preview frames.
      if (copy.kind == Catalog::Kind::video) copyPreviewFrames(copy.id, id);
      break;
    }
  } catch (const std::exception&) {
  }
}

void Indexer::indexFaces(int64_t itemID, const std::vector<VideoSampler::Frame>& images) {
  if (!faceScanEnabled_) return;
  auto models = faces();
  if (!models || !models->encoder || !models->clusters) return;
  auto newPerson = [this]() -> int64_t {
    try {
      return catalog_->newPerson();
    } catch (const std::exception&) {
      return -1;
    }
  };
  for (const auto& [ts, image] : images) {
    if (image.empty()) continue;
    for (const DetectedFace& face : FaceDetector::faces(image, kFaceMinSide)) {
      if (face.quality < kFaceQualityFloor) continue;
      try {
        std::vector<float> embedding = models->encoder->embed(face.aligned);
        if (embedding.empty()) continue;
        int64_t person = models->clusters->assign(embedding, newPerson).person;
        if (person <= 0) continue;
        Catalog::Box box{face.box.minX() / image.width, face.box.minY() / image.height, face.box.width / image.width,
                         face.box.height / image.height};
        int64_t faceID = catalog_->addFace(itemID, person, ts, box, face.quality, embedding);
        try {
          catalog_->setPersonCover(person, faceID);
        } catch (const std::exception&) {
        }
      } catch (const std::exception&) {
        // This face is skipped; the others go on.
      }
    }
  }
}

}  // namespace quorvin

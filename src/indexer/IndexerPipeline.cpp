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
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerSteps.h"
#include "indexer/UnreadableFiles.h"
#include "indexer/VolumeInfo.h"
#include "platform/Checks.h"
#include "platform/Files.h"
#include "platform/ImageDecoder.h"
#include "platform/PlainText.h"
#include "platform/UnreadableFile.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Frames 0, 3, 6 and so on are read for text, so eight samples cost three recognition runs.
constexpr size_t kOCRStride = 3;
// Faces are sought in frames 0, 4, 8 and so on; nine samples give three pictures.
constexpr size_t kFaceStride = 4;
constexpr double kFaceMinSide = 0.06;
// A face below this is dropped before it is embedded; one at exactly 0.25 is kept.
constexpr float kFaceQualityFloor = 0.25f;
// A rendering is 16 by 16, so two frames are compared over 256 grey values.
constexpr int kGreySide = 16;

}  // namespace

// Blocks until no other claim holds the key, then takes it, so two threads given the same path
// work one after the other. A thread that claims a key it already holds would wait for ever.
Indexer::PathClaim::PathClaim(Indexer& indexer, std::string key) : indexer_(indexer), key_(std::move(key)) {
  GroupMutexLock lock(indexer_.scheduleLock_);
  indexer_.inWorkChanged_.wait(lock.unique(), [&] {
    indexer_.scheduleLock_.assertHeld();  // the wait runs its predicate with the lock held
    return indexer_.inWork_.count(key_) == 0;
  });
  // The lock is held from the successful test to this insert, so the key cannot be taken in
  // between. The insert stands outside the check, so it does not depend on the check being
  // compiled in.
  [[maybe_unused]] const bool claimed = indexer_.inWork_.insert(key_).second;
  QUORVIN_DCHECK(claimed);
}

// The inner scope gives up the lock before the waiters are woken, so they do not wake only to
// block on it.
Indexer::PathClaim::~PathClaim() {
  {
    GroupMutexLock lock(indexer_.scheduleLock_);
    [[maybe_unused]] const size_t released = indexer_.inWork_.erase(key_);
    QUORVIN_DCHECK(released == 1);  // only this claim takes the key out
  }
  // Waiters may be waiting for different keys. Waking just one could pick a thread whose key is
  // still taken and leave the one that could go on asleep.
  indexer_.inWorkChanged_.notify_all();
}

// Mean absolute difference over the length both share: {10, 20} against {13, 25} gives (3 + 5) / 2
// = 4. Empty input gives 0, which reads as identical, so a caller must rule it out first.
double Indexer::difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
  return static_cast<double>(sum) / static_cast<double>(n);
}

// The threshold is worked out on the first call and kept, so a later change to the environment has
// no effect. An unset or unparsable variable gives 6.0.
double Indexer::sameFrame() {
  static const double value = [] {
    const char* text = std::getenv("QUORVIN_SAME_FRAME");
    auto parsed = text ? parseDecimal(text) : std::nullopt;
    return parsed ? *parsed : 6.0;
  }();
  return value;
}

// An empty image gives an empty vector, which embedFrames takes as "cannot be compared".
std::vector<uint8_t> Indexer::greyRendering(const Image& image) {
  if (image.empty()) return {};
  Image small = resized(image, kGreySide, kGreySide);
  std::vector<uint8_t> grey(static_cast<size_t>(kGreySide) * kGreySide);
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* p = small.rgb.data() + i * 3;
    // The weights add up to 1000 and the 500 rounds to the nearest value: pure red gives (299 *
    // 255 + 500) / 1000 = 76, and white stays 255, so the cast cannot overflow.
    grey[i] = static_cast<uint8_t>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
  }
  return grey;
}

Image Indexer::decodeForIndexing(const fs::path& file) {
  auto image = decodeImage(file, 2 * clipSide);
  if (!image) throw PreprocessError::unreadable(file);
  return std::move(*image);
}

// Throws when there is no encoder; processFile turns that into the file's error text.
std::vector<float> Indexer::embedImage(const Image& image) {
  if (!encoder_) throw std::runtime_error("no image encoder");
  return encoder_->embed(prepareImage(image));
}

// Gives one entry per sample, in order, but runs the encoder only when the picture has moved on.
// With a threshold of 6, a frame that differs by 4 from the last embedded one reuses its vector; a
// next frame that differs by 8 from that same one is embedded anew, however close it is to its
// neighbour. Slow drift therefore cannot carry an old vector along for ever.
std::vector<Catalog::FrameInput> Indexer::embedFrames(const std::vector<VideoSampler::Frame>& samples) {
  std::vector<Catalog::FrameInput> frames;
  std::optional<std::vector<float>> lastEmbedding;
  std::vector<uint8_t> lastGrey;  // empty: that frame had no rendering
  for (const VideoSampler::Frame& sample : samples) {
    std::vector<uint8_t> grey = greyRendering(sample.image);
    // Both emptiness tests are needed: difference() returns 0 for an empty rendering, which would
    // pass as the same frame.
    if (lastEmbedding && !lastGrey.empty() && !grey.empty() && difference(lastGrey, grey) < sameFrame()) {
      // Later frames are still compared with the frame really embedded.
      frames.push_back({sample.ts, *lastEmbedding});
    } else {
      std::vector<float> embedding = embedImage(sample.image);
      // The vector is copied into the entry before the next line moves it away.
      frames.push_back({sample.ts, embedding});
      lastEmbedding = std::move(embedding);
      lastGrey = std::move(grey);
    }
  }
  return frames;
}

// The space put before each text keeps words of neighbouring frames apart. It also leaves a
// leading space, and writeContent passes the result through singleSpaced before storing it.
std::string Indexer::frameText(const std::vector<VideoSampler::Frame>& samples) {
  std::string text;
  for (size_t j = 0; j < samples.size(); j += kOCRStride) {
    text += ' ';
    text += TextRecognition::text(samples[j].image, indexer_steps::ocrLanguages());
  }
  return text;
}

std::vector<VideoSampler::Frame> Indexer::faceFrames(const std::vector<VideoSampler::Frame>& samples) {
  std::vector<VideoSampler::Frame> picked;
  for (size_t j = 0; j < samples.size(); j += kFaceStride) picked.push_back(samples[j]);
  return picked;
}

Indexer::FrameAnalysis Indexer::analyseFrames(const std::vector<VideoSampler::Frame>& samples) {
  return FrameAnalysis{embedFrames(samples), faceFrames(samples), frameText(samples)};
}

// The hash is empty when the file could not be opened or read; later code treats that as unknown
// content and matches it with nothing.
void Indexer::hashFile(Work& work) { work.hash = contentHash(work.file, work.size); }

// Needs readPictures to have run, since it uses the samples or the picture without checking. A
// photo's single frame carries the time -1.
void Indexer::embedPictures(Work& work) {
  if (work.isVideo()) {
    work.frames = embedFrames(work.samples);
  } else {
    work.frames.push_back({-1.0, embedImage(*work.picture)});
  }
}

// Takes the vectors of a row with the same hash, so neither the file's pictures nor the encoder is
// needed.
void Indexer::copyEmbeddings(Work& work) {
  work.frames.reserve(work.known.size());
  for (const auto& frame : work.known) work.frames.push_back({frame.ts, frame.embedding});
}

void Indexer::readText(Work& work) {
  work.ocr =
      work.isVideo() ? frameText(work.samples) : TextRecognition::text(*work.picture, indexer_steps::ocrLanguages());
}

// Falls back to 0 when the lookup of copies failed or found nothing.
void Indexer::copyDuration(Work& work) { work.duration = work.copies.empty() ? 0 : work.copies.front().duration; }

// Faces are filed under work.id, so the row must be written first. A photo is passed as one frame
// with the time -1.
void Indexer::findFaces(Work& work) {
  indexFaces(work.id,
             work.isVideo() ? faceFrames(work.samples) : std::vector<VideoSampler::Frame>{{-1.0, *work.picture}});
}

// Reads the frames back from the catalog, so it must come after the row is written. Without an
// index it does nothing.
void Indexer::addToIndex(int64_t itemID) {
  if (index_) index_->append(itemID, catalog_->items().frames(itemID));
}

void Indexer::dropFromIndex(int64_t itemID) {
  if (index_) index_->remove(itemID);
}

// Must be asked before the upsert, as afterwards the path leads to the row just written. It also
// finds a row that processVersion set aside for having no frames.
std::optional<int64_t> Indexer::replacedRow(const VolumeInfo& volume, const std::string& rel) {
  auto row = catalog_->items().itemSignature(volume.uuid(), rel);
  if (!row) return std::nullopt;
  return row->id;
}

// Clears only what hangs on the old id outside the catalog: its index rows and its thumbnails.
void Indexer::retireRow(int64_t replaced) {
  dropFromIndex(replaced);
  removeThumbnails({replaced});
}

// Only a failure to store the place is swallowed; an exception from placeText still reaches the
// caller.
void Indexer::recordPlace(Work& work) {
  auto text = indexer_steps::placeText(work.metadata.position);
  try {
    catalog_->items().setPlace(work.id, text.gps, text.place);
  } catch (const std::exception&) {
    // The row keeps its pending position for the place back-fill.
  }
}

// True means the row stands and the caller is finished; false means the content must be written.
// An empty hash is refused at once, so two unknown contents never count as equal. The size is part
// of the hash, so after a match only the modification time is updated.
bool Indexer::keepUnchangedContent(int64_t id, bool inTrash, const std::string& hash, double mtime) {
  if (hash.empty()) return false;
  auto stored = catalog_->items().contentHashes({id});
  auto it = stored.find(id);
  if (it == stored.end() || it->second != hash) return false;
  catalog_->items().setMtime(id, mtime);
  // A trash purge that brought it back meanwhile gave the index its rows.
  if (inTrash && catalog_->trash().restore(id)) {
    addToIndex(id);
    notifyCatalogChanged();
  }
  return true;
}

// Turns exceptions from the work into an outcome and a text such as "a.jpg: no image encoder", so
// one file does not end a scan. An empty result also covers files that were skipped or recorded as
// unreadable, since processFileOrThrow returns normally for them.
std::optional<std::string> Indexer::processFile(const fs::path& file, const VolumeInfo& volume,
                                                MissingPictures missing) {
  std::string message;
  RunOutcome outcome = RunOutcome::failed;
  try {
    processFileOrThrow(file, volume, missing);
    noteOutcome(file, volume, RunOutcome::done);
    return std::nullopt;
  } catch (const Catalog::CatalogError& e) {
    message = e.what();
    // Causes other than these two keep the plain failed outcome.
    if (e.cause() == Catalog::CatalogError::Cause::io) outcome = RunOutcome::diskFailed;
    if (e.cause() == Catalog::CatalogError::Cause::full) outcome = RunOutcome::noRoom;
  } catch (const std::exception& e) {
    // Not logged here: the text becomes the progress's last error and a scan's closing line.
    message = e.what();
  } catch (...) {
    // As above.
    message = "unknown error";
  }
  noteOutcome(file, volume, outcome);
  std::string text = file.filename().string() + ": " + message;
  updateProgress([&](Progress& p) { p.lastError = text; });
  return text;
}

void Indexer::processFileOrThrow(const fs::path& file, const VolumeInfo& volume, MissingPictures missing) {
  const std::string rel = volume.relativePath(file);
  // Held until the function returns, so the stat, the row lookups and the writes for one path are
  // not interleaved with another claim's.
  PathClaim claim(*this, volume.uuid() + "\n" + rel);

  struct stat st {};
  // lstat describes a link itself, not its target, so the regular-file test below turns links
  // away.
  if (::lstat(file.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
  // A link, folder, pipe or device is never read, whatever its name.
  if (!S_ISREG(st.st_mode)) return;
  const double mtime = modificationTime(st);
  const auto size = static_cast<int64_t>(st.st_size);
  const UnreadableFiles::Version version{size, mtime};
  // A file whose reading killed its reader is left alone until it changes.
  if (unreadable_->recorded(file, version)) return;
  // Named rather than temporary, so that it lives through processVersion and the handler below.
  UnreadableFiles::Reading reading = unreadable_->reading(file, version);
  try {
    processVersion(file, volume, rel, mtime, size, missing);
  } catch (const UnreadableFileError& e) {
    // The file's other work stops here; the scan goes on with the others.
    unreadable_->record(file, version, e.cause());
    updateProgress([&](Progress& p) { p.lastError = file.filename().string() + ": " + e.cause(); });
  }
}

// Tries the cheapest answer first: the live row's signature, then the trashed row's, then the
// content hash, and only then a full write.
void Indexer::processVersion(const fs::path& file, const VolumeInfo& volume, const std::string& rel, double mtime,
                             int64_t size, MissingPictures missing) {
  auto live = catalog_->items().itemSignature(volume.uuid(), rel);
  // A row that lost its frames is made again, whatever its signature says.
  if (live && !live->hasFrames) live.reset();
  // An equal signature settles it without hashing the file; at most its missing pictures are
  // remade.
  if (live && sameSignature(live->mtime, live->size, mtime, size)) {
    if (missing.any()) remakePictures(file, *live, isVideoFile(file), missing);
    return;
  }

  auto trashed = catalog_->trash().trashedItem(volume.uuid(), rel);
  // A trashed row that lost its frames is replaced, never taken back.
  const bool trashedFramed = trashed && !catalog_->items().frames(trashed->id).empty();
  if (trashedFramed && sameSignature(trashed->mtime, trashed->size, mtime, size)) {
    // When restore reports false, the index is left alone; the file is finished either way.
    if (catalog_->trash().restore(trashed->id)) {
      addToIndex(trashed->id);
      notifyCatalogChanged();
    }
    return;
  }

  Work work{.file = file,
            .volumeUUID = volume.uuid(),
            .rel = rel,
            .kind = isVideoFile(file) ? Catalog::Kind::video : Catalog::Kind::photo,
            .size = size};
  // The hash is read only after these steps. If it is still empty, neither check below can match
  // and the content is written.
  runSteps(StepPhase::identify, StepSource::file, work);
  const std::string& hash = work.hash;
  // Touched but not changed: the row keeps its id, thumbnail, previews,
  // text, faces and tags.
  if (live && keepUnchangedContent(live->id, false, hash, mtime)) return;
  if (trashed) {
    if (trashedFramed && keepUnchangedContent(trashed->id, true, hash, mtime)) return;
    // Reached when the trashed row has lost its frames or its hash did not match, so its
    // thumbnails are dropped before the path gets its new row.
    removeThumbnails({trashed->id});
  }
  writeContent(volume, rel, mtime, work);
}

// The order matters: pictures are read before they are analysed, the row is written before steps
// that need its id, and the index is filled from the stored row.
void Indexer::writeContent(const VolumeInfo& volume, const std::string& rel, double mtime, Work& work) {
  // Read before the branch below, because a copy's row stores the capture device too.
  work.metadata = DeviceInfo::read(work.file, work.isVideo());
  const DeviceInfo::Metadata& metadata = work.metadata;
  const Catalog::Kind kind = work.kind;
  const int64_t size = work.size;
  const std::string& hash = work.hash;

  work.known = hash.empty() ? std::vector<Catalog::Frame>() : catalog_->items().frames(hash);
  if (!work.known.empty()) {
    writeCopy(volume, rel, mtime, work);
    return;
  }

  if (beforeReadingPictures_) beforeReadingPictures_(work.file);
  readPictures(work);
  runSteps(StepPhase::analyse, StepSource::file, work);
  // A photo's row has one frame: zeros when the embedding stage is off.
  if (!work.isVideo() && work.frames.empty())
    work.frames.push_back({-1.0, std::vector<float>(static_cast<size_t>(embeddingDim()))});
  const std::string& ocr = work.ocr;
  const double duration = work.duration;

  auto replaced = replacedRow(volume, rel);
  // The frames go to the catalog; the index reads them back from there.
  const int64_t id = catalog_->items().upsertItem(
      {volume.uuid(), rel, kind, mtime, size, std::move(work.frames), indexer_steps::singleSpaced(ocr), hash, duration,
       metadata.capture.device, std::string(DeviceInfo::rawValue(metadata.capture.source))});
  // Comes after the upsert, so a failed write leaves the old row's index entries and thumbnails in
  // place, and before addToIndex, so it cannot remove the new entries.
  if (replaced) retireRow(*replaced);
  work.id = id;
  // An exception here skips the index and the finishing steps and is reported as the file's
  // failure, though the row is already written.
  runSteps(StepPhase::record, StepSource::file, work);
  addToIndex(id);
  runSteps(StepPhase::finish, StepSource::file, work);
}

// Fills the samples and duration for a video, or the picture for a photo; the other fields stay as
// they were.
void Indexer::readPictures(Work& work) {
  if (work.isVideo()) {
    auto [samples, seconds] =
        VideoSampler::sampleWithDuration(work.file, VideoSampler::framesPerVideo(), VideoSampler::sampleSide());
    work.samples = std::move(samples);
    work.duration = seconds;
  } else {
    work.picture = decodeForIndexing(work.file);
  }
}

// Used when a row with the same hash already has frames. The file's pictures are not read here, so
// work.samples and work.picture stay unfilled, and the row is written with empty text.
void Indexer::writeCopy(const VolumeInfo& volume, const std::string& rel, double mtime, Work& work) {
  const DeviceInfo::Metadata& metadata = work.metadata;
  const Catalog::Kind kind = work.kind;
  const int64_t size = work.size;
  const std::string& hash = work.hash;
  auto replaced = replacedRow(volume, rel);
  try {
    // Asked before the upsert, so the new row is not among its own copies.
    work.copies = catalog_->items().copies(hash);
  } catch (const std::exception&) {
    // No copies: no duration (the duration back-fill reads it) and no pictures (the next scan makes them).
  }
  runSteps(StepPhase::analyse, StepSource::copy, work);
  const double duration = work.duration;
  const int64_t id = catalog_->items().upsertItem({volume.uuid(), rel, kind, mtime, size, std::move(work.frames), "",
                                                   hash, duration, metadata.capture.device,
                                                   std::string(DeviceInfo::rawValue(metadata.capture.source))});
  if (replaced) retireRow(*replaced);
  work.id = id;
  runSteps(StepPhase::record, StepSource::copy, work);
  // Stands outside the handler below: an index failure is reported, while a failure in the
  // finishing steps is tolerated.
  addToIndex(id);
  try {
    runSteps(StepPhase::finish, StepSource::copy, work);
  } catch (const std::exception&) {
    // The pictures not copied are made from the file by the next scan.
  }
}

// Each face passes through detection, the quality floor, embedding and assignment to a person
// before it is stored. Does nothing when face scanning is off or a model is absent.
void Indexer::indexFaces(int64_t itemID, const std::vector<VideoSampler::Frame>& images) {
  if (!faceScanEnabled_) return;
  auto models = faces();
  if (!models || !models->encoder || !models->clusters) return;
  // Handed to assign as a callback, so a person is created in the catalog only if the clustering
  // asks for one.
  auto newPerson = [this]() -> int64_t {
    try {
      return catalog_->people().newPerson();
    } catch (const std::exception&) {
      return -1;  // no person founded: the face is skipped, as any face that fails below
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
        // The box is stored as fractions of the image, so it holds at other sizes: a left edge at
        // 200 in an image 800 wide becomes 0.25.
        Catalog::Box box{face.box.minX() / image.width, face.box.minY() / image.height, face.box.width / image.width,
                         face.box.height / image.height};
        int64_t faceID = catalog_->people().addFace(itemID, person, ts, box, face.quality, embedding);
        try {
          catalog_->people().setPersonCover(person, faceID);
        } catch (const std::exception&) {
          // The person keeps the cover it had; the face is filed all the same.
        }
      } catch (const UnreadableFileError&) {
        throw;  // the file itself is at fault: processFileOrThrow records it
      } catch (const std::exception&) {
        // This face is skipped; the others go on.
      }
    }
  }
}

}  // namespace quorvin

// Thumbnails and video preview frames in the catalog's "thumbs" folder.
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "analysis/VideoSampler.h"
#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/IndexerSteps.h"
#include "platform/Files.h"
#include "platform/ImageDecoder.h"
#include "platform/JPEGWriter.h"
#include "platform/PlainText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

int jpegQuality(double quality) { return std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100); }

// Replaces the file whole, reduced to maxSide when larger; failures leave the
// old file or none. True when the file was written.
bool writeJPEG(const fs::path& target, const Image& image, int maxSide, double quality) {
  if (image.empty()) return false;
  std::optional<Image> reduced;
  if (std::max(image.width, image.height) > maxSide) reduced = downscale(image, maxSide);
  try {
    writeFileAtomically(target, encodeJPEG(reduced ? *reduced : image, jpegQuality(quality)));
    return true;
  } catch (const std::exception&) {
    return false;  // the caller leaves the picture unmade, and the next scan makes it
  }
}

// Copies a file whole unless the target exists already.
void copyWhole(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec) || ec) return;
  auto bytes = readWholeFile(from);
  if (!bytes) return;
  try {
    writeFileAtomically(to, *bytes);
  } catch (const std::exception&) {
    // Left without the copy: the next scan makes the item's missing pictures.
  }
}

// The id a thumbs entry belongs to: its name up to the first ".".
std::string_view ownerOf(std::string_view name) {
  size_t dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

}  // namespace

fs::path Indexer::thumbnailPath(int64_t itemID) const {
  return catalog_->thumbsDir() / (std::to_string(itemID) + ".jpg");
}

bool Indexer::writeThumbnail(int64_t itemID, const Image& image, int maxSide) {
  return writeJPEG(thumbnailPath(itemID), image, maxSide, thumbQuality_);
}

bool Indexer::writeThumbnail(int64_t itemID, const fs::path& file) {
  auto image = decodeImage(file, thumbSide_);
  return image && writeThumbnail(itemID, *image, thumbSide_);
}

void Indexer::copyThumbnail(int64_t from, int64_t to) { copyWhole(thumbnailPath(from), thumbnailPath(to)); }

bool Indexer::writePreviewFrame(const Image& image, int64_t itemID, double ts) {
  double tenths = std::trunc(ts * 10);
  // Outside what a position can be; no name to give it.
  if (!std::isfinite(tenths) || std::fabs(tenths) > 1e15) return false;
  std::string name = std::to_string(itemID) + "." + std::to_string(static_cast<int64_t>(tenths)) + ".jpg";
  return writeJPEG(catalog_->thumbsDir() / name, image, kPreviewSide, kPreviewQuality);
}

void Indexer::copyPreviewFrames(int64_t from, int64_t to) {
  std::string source = std::to_string(from);
  std::string target = std::to_string(to);
  std::string thumbnail = source + ".jpg";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(catalog_->thumbsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Pictures only: the marks of unmade pictures belong to the source's own file.
    if (ownerOf(name) == source && name != thumbnail && name.ends_with(".jpg")) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    copyWhole(catalog_->thumbsDir() / name, catalog_->thumbsDir() / (target + name.substr(source.size())));
  }
}

void Indexer::makeThumbnail(Work& work) {
  if (work.picture) {
    writeThumbnail(work.id, *work.picture, thumbSide_);
  } else if (!work.samples.empty()) {
    writeThumbnail(work.id, work.samples.front().image, thumbSide_);
  } else {
    writeThumbnail(work.id, work.file);
  }
}

void Indexer::makeRemoteThumbnail(Work& work) {
  // Always written, at most kRemoteThumbSide, whatever the thumbnail settings say.
  if (work.picture) writeThumbnail(work.id, *work.picture, kRemoteThumbSide);
}

void Indexer::makePreviews(Work& work) {
  for (const auto& preview : indexer_steps::spread(work.samples, indexer_steps::kPreviewFrames))
    writePreviewFrame(preview.image, work.id, preview.ts);
}

const Catalog::Item* Indexer::pictureSource(const Work& work) {
  // The rows the write replaced at this path are no source any more.
  for (const auto& copy : work.copies) {
    if (copy.id == work.id || (copy.volumeUUID == work.volumeUUID && copy.relativePath == work.rel)) continue;
    return &copy;
  }
  return nullptr;
}

void Indexer::copyThumbnailOf(Work& work) {
  if (const Catalog::Item* source = pictureSource(work)) copyThumbnail(source->id, work.id);
}

void Indexer::copyPreviewsOf(Work& work) {
  // Only videos have preview frames.
  const Catalog::Item* source = pictureSource(work);
  if (source && source->kind == Catalog::Kind::video) copyPreviewFrames(source->id, work.id);
}

Indexer::PictureFiles Indexer::pictureFiles() const {
  PictureFiles files;
  std::error_code ec;
  for (fs::directory_iterator it(catalog_->thumbsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    // "<id>.jpg" or "<id>.<t>.jpg"; face crops and other names are no item's.
    const std::string name = it->path().filename().string();
    const size_t first = name.find('.');
    if (first == 0 || first == std::string::npos) continue;
    std::optional<int64_t> id = parseInteger(std::string_view(name).substr(0, first));
    if (!id) continue;
    const size_t second = name.find('.', first + 1);
    if (second == std::string::npos) {
      if (name.substr(first + 1) == "jpg") files.thumbnails.push_back(*id);
    } else if (second > first + 1 && name.find('.', second + 1) == std::string::npos) {
      const std::string_view last = std::string_view(name).substr(second + 1);
      if (last == "jpg") {
        files.previews.push_back(*id);
      } else if (last == "unmade") {
        files.unmade.emplace_back(*id, name.substr(first + 1, second - first - 1));
      }
    }
  }
  for (auto* ids : {&files.thumbnails, &files.previews}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  std::sort(files.unmade.begin(), files.unmade.end());
  return files;
}

std::string Indexer::pictureVersion(const CatalogRecords::ItemSignature& row) {
  char bits[17];
  std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(row.mtime)));
  return std::to_string(row.size) + "-" + bits;
}

void Indexer::markUnmade(const CatalogRecords::ItemSignature& row) {
  try {
    writeFileAtomically(catalog_->thumbsDir() / (std::to_string(row.id) + "." + pictureVersion(row) + ".unmade"), "");
  } catch (const std::exception&) {
    // Unmarked, the pictures are tried once more.
  }
}

Indexer::MissingPictures Indexer::missingPictures(const PictureFiles& files, const CatalogRecords::ItemSignature& row,
                                                  bool isVideo) const {
  MissingPictures missing{stageThumb_ && !files.hasThumbnail(row.id), isVideo && !files.hasPreviews(row.id)};
  if (missing.any() && files.triedToMake(row)) return {};
  return missing;
}

void Indexer::remakePictures(const fs::path& file, const CatalogRecords::ItemSignature& row, bool isVideo,
                             MissingPictures missing) {
  const int64_t id = row.id;
  bool made = true;
  if (!isVideo) {
    if (missing.thumbnail) made = writeThumbnail(id, file);
  } else {
    // The samples the pipeline took, so the pictures are the ones it made.
    std::vector<VideoSampler::Frame> samples;
    try {
      samples = VideoSampler::sample(file, VideoSampler::framesPerVideo(), VideoSampler::sampleSide());
    } catch (const std::exception&) {
      markUnmade(row);
      throw;
    }
    if (missing.thumbnail) made = !samples.empty() && writeThumbnail(id, samples.front().image, thumbSide_);
    if (missing.previews) {
      bool wrote = false;
      for (const auto& preview : indexer_steps::spread(samples, indexer_steps::kPreviewFrames))
        wrote = writePreviewFrame(preview.image, id, preview.ts) || wrote;
      made = made && wrote;
    }
  }
  if (!made) markUnmade(row);
}

void Indexer::removeThumbnails(const std::vector<int64_t>& itemIDs) {
  if (itemIDs.empty()) return;
  std::set<std::string, std::less<>> ids;
  std::error_code ec;
  for (int64_t id : itemIDs) {
    fs::remove(thumbnailPath(id), ec);
    ids.insert(std::to_string(id));
  }
  // One listing for all ids.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(catalog_->thumbsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view owner = ownerOf(name);
    if (!owner.empty() && ids.count(owner) > 0) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) fs::remove(path, ec);
}

}  // namespace quorvin

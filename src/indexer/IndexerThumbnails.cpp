// Thumbnails and video preview frames in the catalog's "thumbs" folder.
#include <cmath>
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
  if (std::max(image.width, image.height) > maxSide) reduced = Indexer::downscale(image, maxSide);
  try {
    writeFileAtomically(target, encodeJPEG(reduced ? *reduced : image, jpegQuality(quality)));
    return true;
  } catch (const std::exception&) {
    return false;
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
  }
}

// The id a thumbs entry belongs to: its name up to the first ".".
std::string_view ownerOf(std::string_view name) {
  size_t dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

}  // namespace

std::optional<Image> Indexer::downscale(const Image& image, int maxSide) {
  if (image.empty() || maxSide < 1) return std::nullopt;
  double scale = static_cast<double>(maxSide) / std::max(image.width, image.height);
  double w = std::max(1.0, std::round(image.width * scale));
  double h = std::max(1.0, std::round(image.height * scale));
  if (w * h > static_cast<double>(std::numeric_limits<int>::max()) / 3) return std::nullopt;
  return resized(image, static_cast<int>(w), static_cast<int>(h));
}

fs::path Indexer::thumbnailURL(int64_t itemID) const {
  return catalog_->thumbsDir() / (std::to_string(itemID) + ".jpg");
}

void Indexer::writeThumbnail(int64_t itemID, const Image& image, int maxSide) {
  writeJPEG(thumbnailURL(itemID), image, maxSide, thumbQuality_);
}

void Indexer::writeThumbnail(int64_t itemID, const fs::path& file) {
  if (auto image = decodeImage(file, thumbSide_)) writeThumbnail(itemID, *image, thumbSide_);
}

void Indexer::copyThumbnail(int64_t from, int64_t to) { copyWhole(thumbnailURL(from), thumbnailURL(to)); }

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
    if (ownerOf(name) == source && name != thumbnail) names.push_back(std::move(name));
  }
  for (const auto& name : names) {
    copyWhole(catalog_->thumbsDir() / name, catalog_->thumbsDir() / (target + name.substr(source.size())));
  }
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
    } else if (second > first + 1 && name.find('.', second + 1) == std::string::npos &&
               name.substr(second + 1) == "jpg") {
      files.previews.push_back(*id);
    }
  }
  for (auto* ids : {&files.thumbnails, &files.previews}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  return files;
}

Indexer::MissingPictures Indexer::missingPictures(const PictureFiles& files, int64_t id, bool isVideo) const {
  return MissingPictures{stageThumb_ && !files.hasThumbnail(id), isVideo && !files.hasPreviews(id)};
}

void Indexer::remakePictures(const fs::path& file, int64_t id, bool isVideo, MissingPictures missing) {
  if (!isVideo) {
    if (missing.thumbnail) writeThumbnail(id, file);
    return;
  }
  // The samples the pipeline took, so the pictures are the ones it made.
  std::vector<VideoSampler::Frame> samples =
      VideoSampler::sample(file, VideoSampler::framesPerVideo(), VideoSampler::sampleSide());
  if (missing.thumbnail && !samples.empty()) writeThumbnail(id, samples.front().image, thumbSide_);
  if (missing.previews) {
    for (const auto& preview : spread(samples, indexer_steps::kPreviewFrames))
      writePreviewFrame(preview.image, id, preview.ts);
  }
}

void Indexer::removeThumbnails(const std::vector<int64_t>& itemIDs) {
  if (itemIDs.empty()) return;
  std::set<std::string, std::less<>> ids;
  std::error_code ec;
  for (int64_t id : itemIDs) {
    fs::remove(thumbnailURL(id), ec);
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

/*
 * Turns pictures into the planar float input of the image encoder and decides by extension which
 * files count as photos or videos. A file is decoded first and then goes through the same
 * in-memory preparation as a picture that is already loaded. The folder walk and the type tests
 * share one lower-casing helper and the same extension sets, so they agree on what an image is.
 */
#include "analysis/MediaPreprocess.h"

#include <algorithm>

#include "platform/ImageDecoder.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// The path's text composed canonically, for sorting by code point (UTF-8
// bytes sort in code-point order); a name that is not UTF-8 sorts by its bytes.
std::string sortKey(const fs::path& path) {
  const std::string& raw = path.native();
  return isValidUTF8(raw) ? canonical(raw) : raw;
}

}  // namespace

PreparedImage prepareImage(const Image& image) {
  // The cast makes the product run in size_t, so large dimensions do not overflow int. The copy
  // loop below relies on three bytes per pixel.
  if (image.empty() || image.rgb.size() != static_cast<size_t>(image.width) * image.height * 3)
    throw PreprocessError::context();
  PreparedImage out;
  // Stretched to the whole square in both directions, nothing cut off.
  out.pixelBuffer = resized(image, clipSide, clipSide);
  constexpr size_t plane = static_cast<size_t>(clipSide) * clipSide;
  out.chw.assign(3 * plane, 0.0f);
  const uint8_t* p = out.pixelBuffer.rgb.data();
  // Splits interleaved RGB into three planes of 65536 floats. The pixel at row 1, column 2 has i =
  // 258 and lands at 258, 65794 and 131330.
  for (size_t i = 0; i < plane; ++i, p += 3) {
    out.chw[i] = p[0] / 255.0f;
    out.chw[plane + i] = p[1] / 255.0f;
    out.chw[2 * plane + i] = p[2] / 255.0f;
  }
  return out;
}

PreparedImage prepareImage(const fs::path& file) {
  std::optional<Image> image = decodeImage(file, 2 * clipSide);
  if (!image) throw PreprocessError::unreadable(file);
  return prepareImage(*image);
}

std::string lowerExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which bytes of
  // non-ASCII names can be where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool isMediaFile(const fs::path& path) {
  const std::string extension = lowerExtension(path);
  return imageExtensions().contains(extension) || videoExtensions().contains(extension);
}

bool isVideoFile(const fs::path& path) { return videoExtensions().contains(lowerExtension(path)); }

const std::unordered_set<std::string>& imageExtensions() {
  static const std::unordered_set<std::string> set = {"jpg",  "jpeg", "png", "heic", "heif", "tif", "tiff",
                                                      "webp", "dng",  "cr2", "cr3",  "arw",  "nef", "raf"};
  return set;
}

const std::unordered_set<std::string>& videoExtensions() {
  static const std::unordered_set<std::string> set = {"mp4", "mov", "m4v", "mkv", "avi", "mxf", "webm"};
  return set;
}

std::vector<fs::path> collectImages(const fs::path& folder, std::optional<int> limit) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return found;
  const auto& extensions = imageExtensions();
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.filename().native().starts_with('.')) {
      // Without this the walk would descend into a hidden folder and collect its visibly named
      // files.
      it.disable_recursion_pending();
      continue;
    }
    // Like the listing it mirrors, a folder named like an image counts too.
    if (!extensions.contains(lowerExtension(path))) continue;
    found.push_back(path);
    // The clamp keeps a negative limit from becoming a huge size_t that is never reached. The
    // limit counts in walk order, before sorting, so the result need not be the first paths by
    // name.
    if (limit && found.size() >= static_cast<size_t>(std::max(*limit, 0))) break;
  }
  std::vector<std::pair<std::string, fs::path>> keyed;
  keyed.reserve(found.size());
  // The key is complete before emplace_back moves the path, since std::move alone changes nothing.
  for (auto& p : found) keyed.emplace_back(sortKey(p), std::move(p));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  found.clear();
  for (auto& [key, p] : keyed) found.push_back(std::move(p));
  return found;
}

}  // namespace quorvin

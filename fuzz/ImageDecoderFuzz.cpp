// The picture decoder over an untrusted file, as the indexer calls it, and
// over the same bytes in memory, as uploads are read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/ImageDecoder.h"

using quorvin::fuzz::require;

namespace {

// The side the indexer asks for.
constexpr int kMaxSide = 512;

// Files that may be camera RAW (TIFF-based ones, Fujifilm's) go through the
// RAW reader first, as their extensions would make them.
bool looksRaw(std::string_view bytes) {
  return bytes.starts_with("II*") || bytes.starts_with("MM\0*") || bytes.starts_with("FUJIFILM");
}

void checkDecoded(const std::optional<quorvin::Image>& image) {
  if (!image) return;
  require(image->width > 0 && image->height > 0 && std::max(image->width, image->height) <= kMaxSide);
  require(image->rgb.size() == static_cast<size_t>(image->width) * image->height * 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvin::fuzz::ScratchFile picture("picture.jpg");
  static const quorvin::fuzz::ScratchFile raw("picture.dng");
  const quorvin::fuzz::ScratchFile& file = looksRaw(quorvin::fuzz::textOf(data, size)) ? raw : picture;
  file.write(data, size);
  checkDecoded(quorvin::decodeImage(file.path(), kMaxSide));
  checkDecoded(quorvin::decodeImage(std::span<const uint8_t>(data, size), kMaxSide));
  return 0;
}

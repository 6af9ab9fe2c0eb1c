// The picture decoder over an untrusted file's bytes, as a reader process
// runs it for the indexer, and over the same bytes as an upload, in this
// process so that the fuzzer sees each fault where it happens.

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
  const std::span<const uint8_t> bytes(data, size);
  checkDecoded(quorvin::decodeImageInProcess(bytes, looksRaw(quorvin::fuzz::textOf(data, size)) ? "dng" : "jpg", kMaxSide));
  checkDecoded(quorvin::decodeImageInProcess(bytes, kMaxSide));
  return 0;
}

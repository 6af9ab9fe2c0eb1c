#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Image.h"

namespace quorvin {

// Pictures that declare more pixels than this are never decoded: a file of a
// few bytes may declare a size that takes minutes and gigabytes to read.
inline constexpr int64_t kMaxDecodedPixels = 500'000'000;

// Decodes picture files (JPEG, PNG, HEIC/HEIF, TIFF, WebP, GIF, and camera
// RAW through its embedded preview; TIFF that libvips refuses, such as
// YCbCr-subsampled ones, through libtiff) upright, applying the EXIF orientation,
// shrunk on load so the longer side is at most maxSide (never enlarged; 0
// keeps the full size). Alpha is flattened onto black. Absent when the file
// is not a picture this machine can read, or declares more than
// kMaxDecodedPixels; documents, drawings and formats whose readers are not
// meant for untrusted files (SVG, PDF, netpbm, ...) are never read. The
// image library's own warnings about damaged files are dropped.
//
// The file is opened here and read by a reader process (ReaderPool.h), as
// are the bytes: throws UnreadableFileError when reading them killed the
// reader or ran past its deadline.
std::optional<Image> decodeImage(const std::filesystem::path& file, int maxSide);
std::optional<Image> decodeImage(std::span<const uint8_t> bytes, int maxSide);

// Width and height as stored, before orientation, read from the header only.
struct ImageSize {
  int width = 0;
  int height = 0;
};
std::optional<ImageSize> imageSize(const std::filesystem::path& file);

// The same readers run by the image libraries in this process: what a reader
// process runs, and the floor its benchmark compares with. The agent itself
// never calls them on untrusted bytes. The file's bytes come with its
// extension (without the dot), which sends camera RAW to its preview.
std::optional<Image> decodeImageInProcess(std::span<const uint8_t> fileBytes, std::string_view extension,
                                          int maxSide);
std::optional<Image> decodeImageInProcess(std::span<const uint8_t> bytes, int maxSide);
std::optional<ImageSize> imageSizeInProcess(std::span<const uint8_t> bytes);

// True for the camera RAW extensions decoded through their embedded preview
// (lower-case, without the dot).
bool isRawExtension(std::string_view extension);

// Makes libvips ready for use from many threads (idempotent). Called by the
// decoders; the image work of one call runs on the calling thread.
void initImageLibrary();

}  // namespace quorvin

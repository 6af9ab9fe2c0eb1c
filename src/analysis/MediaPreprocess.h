#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

// The side of the square picture the image encoder takes.
inline constexpr int clipSide = 256;

// A picture or video that could not be decoded.
class PreprocessError : public std::runtime_error {
 public:
  enum class Kind { unreadable, pixelBuffer, context };

  static PreprocessError unreadable(const std::filesystem::path& file) {
    return PreprocessError(Kind::unreadable, file, 0, "unreadable: " + file.string());
  }
  static PreprocessError pixelBuffer(int32_t status) {
    return PreprocessError(Kind::pixelBuffer, {}, status, "pixel buffer: " + std::to_string(status));
  }
  static PreprocessError context() { return PreprocessError(Kind::context, {}, 0, "context"); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }  // for unreadable
  int32_t status() const { return status_; }                   // for pixelBuffer

 private:
  PreprocessError(Kind kind, std::filesystem::path file, int32_t status, const std::string& what)
      : std::runtime_error(what), kind_(kind), file_(std::move(file)), status_(status) {}
  Kind kind_;
  std::filesystem::path file_;
  int32_t status_;
};

// A picture stretched to the image encoder's square: the drawn picture
// (clipSide × clipSide) and its planes R, G, B of channel / 255, row by row
// from the top (pixel (y, x) of a plane at y × clipSide + x).
struct PreparedImage {
  Image pixelBuffer;
  std::vector<float> chw;
};

// Stretches the picture to the square (nothing is cut off). Fails with
// PreprocessError::context for an empty or malformed picture, and with
// ImageScaleError when the image library cannot scale it.
PreparedImage prepareImage(const Image& image);
// Decodes the file upright at no more than 2 × clipSide pixels, then
// prepares it. Fails with PreprocessError::unreadable(file) when the file is
// no picture this machine can read.
PreparedImage prepareImage(const std::filesystem::path& file);

// Lower-case extensions (without the dot) of the files taken as photos and as
// videos; callers lower-case a file's extension before the test.
const std::unordered_set<std::string>& imageExtensions();
const std::unordered_set<std::string>& videoExtensions();
// The path's extension without the dot, A to Z lower-cased ("" for none).
std::string lowerExtension(const std::filesystem::path& path);
// Whether the path's extension is a photo or a video one.
bool isMediaFile(const std::filesystem::path& path);
// Whether the path's extension is a video one.
bool isVideoFile(const std::filesystem::path& path);

// Every entry below the folder whose lower-cased extension is an image
// extension, sorted by path; hidden entries are skipped, unreadable folders
// passed over. With a limit, the walk stops once that many are found (a limit
// of 0 or less still yields the first one).
std::vector<std::filesystem::path> collectImages(const std::filesystem::path& folder,
                                                 std::optional<int> limit = std::nullopt);

}  // namespace quorvin

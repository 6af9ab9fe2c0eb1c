#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvin {

// An upright 8-bit RGB picture: rows from the top, three bytes per pixel, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;

  Image() = default;
  Image(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0) {}
  bool empty() const { return width <= 0 || height <= 0; }
  uint8_t* pixel(int x, int y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const uint8_t* pixel(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// A picture the image library could not scale.
class ImageScaleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Scales to exactly width × height (both at least 1) with high-quality
// interpolation; the aspect ratio is not kept. Throws ImageScaleError when
// the image library fails.
Image resized(const Image& image, int width, int height);
// Scales down, keeping the aspect ratio, so the longer side is at most maxSide.
// Never enlarges. Throws ImageScaleError as resized does.
Image fitted(const Image& image, int maxSide);
// Scales proportionally so the longer side is maxSide (enlarges too); absent
// for an empty picture, a side below 1 or a result too large to hold. Throws
// ImageScaleError as resized does.
std::optional<Image> downscale(const Image& image, int maxSide);
// The part inside the rectangle, clipped to the picture.
Image cropped(const Image& image, int x, int y, int width, int height);
// Turned clockwise by the given number of quarter turns (any integer).
Image rotated(const Image& image, int quarterTurnsClockwise);

}  // namespace quorvin

/*
 * Scales, crops and turns RGB pictures, each operation returning a new Image and leaving its input
 * unchanged. resized, fitted and downscale differ in how they choose the target size and then
 * share scaleTo, which alone hands pixels to vips. cropped and rotated copy the bytes themselves.
 * Failures in vips become an ImageScaleError through scaleError.
 */
#include "platform/Image.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/ImageDecoder.h"

namespace quorvin {

namespace {

// The image library's last message, cleared.
ImageScaleError scaleError(const char* step) {
  std::string message = std::string("resize: ") + step;
  if (const char* detail = vips_error_buffer(); detail != nullptr && *detail != '\0') {
    message += ": ";
    message += detail;
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  // vips appends to this buffer until it is cleared, so the next failure would otherwise repeat
  // this message.
  vips_error_clear();
  return ImageScaleError(message);
}

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
struct GFree {
  void operator()(uint8_t* memory) const { g_free(memory); }
};

// Lanczos resampling through vips; the result has exactly the asked size.
Image scaleTo(const Image& image, int width, int height) {
  initImageLibrary();
  width = std::max(width, 1);
  height = std::max(height, 1);
  // There are no pixels to scale, so the result is a black picture of the asked size.
  if (image.empty()) return Image(width, height);
  if (width == image.width && height == image.height) return image;
  // vips reads image.rgb in place without copying it, so the pixels must stay alive and unchanged
  // until the result has been written to memory below.
  std::unique_ptr<VipsImage, VipsUnref> in(
      vips_image_new_from_memory(image.rgb.data(), image.rgb.size(), image.width, image.height, 3, VIPS_FORMAT_UCHAR));
  if (in == nullptr) throw scaleError("cannot read the picture");
  // Each axis has its own factor: 400 × 300 to 200 × 100 gives 0.5 and about 0.333.
  double hscale = double(width) / image.width, vscale = double(height) / image.height;
  VipsImage* resizedImage = nullptr;
  if (vips_resize(in.get(), &resizedImage, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
    throw scaleError("cannot scale the picture");
  }
  std::unique_ptr<VipsImage, VipsUnref> out(resizedImage);
  size_t size = 0;
  std::unique_ptr<uint8_t, GFree> memory(static_cast<uint8_t*>(vips_image_write_to_memory(out.get(), &size)));
  // The copy below reads three bytes per pixel, so a shorter buffer would be overrun.
  if (memory == nullptr || size < static_cast<size_t>(out->Xsize) * out->Ysize * 3) {
    throw scaleError("cannot write the scaled picture");
  }
  Image result(width, height);
  // vips may round a side by one pixel; copy what overlaps, repeat the edge.
  for (int y = 0; y < height; ++y) {
    // If 100 rows were asked for and vips made 99, row 99 takes row 98 again.
    int sy = std::min(y, out->Ysize - 1);
    for (int x = 0; x < width; ++x) {
      int sx = std::min(x, out->Xsize - 1);
      std::memcpy(result.pixel(x, y), memory.get() + (static_cast<size_t>(sy) * out->Xsize + sx) * 3, 3);
    }
  }
  return result;
}

}  // namespace

Image resized(const Image& image, int width, int height) { return scaleTo(image, width, height); }

std::optional<Image> downscale(const Image& image, int maxSide) {
  if (image.empty() || maxSide < 1) return std::nullopt;
  // Above 1 for a small picture: 100 × 50 with maxSide 200 gives 2, so 200 × 100.
  double scale = static_cast<double>(maxSide) / std::max(image.width, image.height);
  double w = std::max(1.0, std::round(image.width * scale));
  double h = std::max(1.0, std::round(image.height * scale));
  // Computed in double, so the product itself can't overflow; it must pass before the sides are
  // cast to int.
  if (w * h > static_cast<double>(std::numeric_limits<int>::max()) / 3) return std::nullopt;
  return resized(image, static_cast<int>(w), static_cast<int>(h));
}

Image fitted(const Image& image, int maxSide) {
  int longer = std::max(image.width, image.height);
  // A maxSide of 0 or less means no limit here, unlike in downscale.
  if (maxSide <= 0 || longer <= maxSide) return image;
  double scale = double(maxSide) / longer;
  int w = std::max(1, static_cast<int>(std::lround(image.width * scale)));
  int h = std::max(1, static_cast<int>(std::lround(image.height * scale)));
  return scaleTo(image, w, h);
}

Image cropped(const Image& image, int x, int y, int width, int height) {
  // Both corners are clamped separately: x = -10 and width = 30 on a picture 100 wide keep columns
  // 0 to 19. A rectangle wholly outside gives an empty picture.
  int x0 = std::clamp(x, 0, image.width), y0 = std::clamp(y, 0, image.height);
  int x1 = std::clamp(x + std::max(width, 0), 0, image.width);
  int y1 = std::clamp(y + std::max(height, 0), 0, image.height);
  Image out(x1 - x0, y1 - y0);
  for (int row = y0; row < y1; ++row) {
    std::memcpy(out.pixel(0, row - y0), image.pixel(x0, row), static_cast<size_t>(x1 - x0) * 3);
  }
  return out;
}

Image rotated(const Image& image, int quarterTurnsClockwise) {
  // % keeps the sign in C++, so adding 4 brings negative turns into 0 to 3: -1 becomes 3.
  int turns = ((quarterTurnsClockwise % 4) + 4) % 4;
  if (turns == 0) return image;
  int w = image.width, h = image.height;
  Image out = turns == 2 ? Image(w, h) : Image(h, w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int nx, ny;
      // In a 3 × 2 picture the top left pixel (0, 0) goes to (1, 0), the top right of the 2 × 3
      // result; with three turns it goes to (0, 2), the bottom left.
      if (turns == 1) {
        nx = h - 1 - y;
        ny = x;
      } else if (turns == 2) {
        nx = w - 1 - x;
        ny = h - 1 - y;
      } else {
        nx = y;
        ny = w - 1 - x;
      }
      std::memcpy(out.pixel(nx, ny), image.pixel(x, y), 3);
    }
  }
  return out;
}

}  // namespace quorvin

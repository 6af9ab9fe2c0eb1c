/*
 * Compresses an RGB picture to JPEG bytes in memory through libvips, reporting failure by
 * exception.
 */
#include "platform/JPEGWriter.h"

#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/ImageDecoder.h"

namespace quorvin {

std::vector<uint8_t> encodeJPEG(const Image& image, int quality) {
  initImageLibrary();
  if (image.empty()) throw std::invalid_argument("encodeJPEG: empty image");
  // Wraps the pixels without copying them, so the picture must stay alive until the save is done.
  VipsImage* in =
      vips_image_new_from_memory(image.rgb.data(), image.rgb.size(), image.width, image.height, 3, VIPS_FORMAT_UCHAR);
  if (in == nullptr) throw std::runtime_error("encodeJPEG: cannot wrap the picture");
  void* buffer = nullptr;
  size_t length = 0;
  // A quality of 0 becomes 1 and 250 becomes 100.
  int rc = vips_jpegsave_buffer(in, &buffer, &length, "Q", std::clamp(quality, 1, 100), "strip", TRUE, nullptr);
  g_object_unref(in);
  if (rc != 0) {
    // Copied first, since clearing empties the buffer this text comes from.
    std::string message = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error("encodeJPEG: " + message);
  }
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

}  // namespace quorvin

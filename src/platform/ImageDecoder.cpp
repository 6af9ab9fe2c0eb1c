#include "platform/ImageDecoder.h"

#include <libraw/libraw.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace quorvin {

namespace {

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// A large bound for "keep the full size": vips thumbnail needs a box.
constexpr int kNoLimit = 10000000;

bool withinPixelLimit(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxDecodedPixels / height;
}

// Whether the picture a header-only open gave (or none) may be decoded.
bool declaresAllowedSize(VipsImage* header) {
  if (header == nullptr) {
    vips_error_clear();
    return false;
  }
  VipsPtr owned(header);
  return withinPixelLimit(owned->Xsize, owned->Ysize);
}

// Damaged files make the loaders warn once per row or strip: thousands of
// lines for one file. What failed shows as the failed file instead.
void dropWarning(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Converts any decoded vips image to upright 8-bit RGB, alpha onto black.
std::optional<Image> toRGB(VipsImage* in) {
  VipsPtr image;
  VipsImage* out = nullptr;
  g_object_ref(in);
  image.reset(in);
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return std::nullopt;
    image.reset(out);
  }
  if (vips_image_hasalpha(image.get())) {
    if (vips_flatten(image.get(), &out, nullptr) != 0) return std::nullopt;
    image.reset(out);
  }
  if (image->Bands > 3) {
    if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) return std::nullopt;
    image.reset(out);
  } else if (image->Bands < 3) {
    VipsImage* bands[3] = {image.get(), image.get(), image.get()};
    if (vips_bandjoin(bands, &out, 3, nullptr) != 0) return std::nullopt;
    image.reset(out);
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr) != 0) return std::nullopt;
    image.reset(out);
  }
  size_t size = 0;
  void* memory = vips_image_write_to_memory(image.get(), &size);
  if (memory == nullptr) return std::nullopt;
  Image result(image->Xsize, image->Ysize);
  if (size != result.rgb.size()) {
    g_free(memory);
    return std::nullopt;
  }
  std::memcpy(result.rgb.data(), memory, size);
  g_free(memory);
  if (result.empty()) return std::nullopt;
  return result;
}

// The RGB picture of a vips thumbnail call's result (rc, out).
std::optional<Image> finishThumbnail(int rc, VipsImage* out) {
  std::optional<Image> result;
  if (rc == 0) {
    VipsPtr owned(out);
    result = toRGB(owned.get());
  }
  vips_error_clear();
  return result;
}

int boxFor(int maxSide) { return maxSide > 0 ? maxSide : kNoLimit; }

std::optional<Image> thumbnailOfBuffer(const void* data, size_t length, int maxSide) {
  initImageLibrary();
  if (!declaresAllowedSize(vips_image_new_from_buffer(data, length, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr)))
    return std::nullopt;
  int box = boxFor(maxSide);
  VipsImage* out = nullptr;
  int rc =
      vips_thumbnail_buffer(const_cast<void*>(data), length, &out, box, "height", box, "size", VIPS_SIZE_DOWN, nullptr);
  return finishThumbnail(rc, out);
}

// Turns an image by libraw's flip code (0 none, 3 half turn, 5 a quarter
// turn left, 6 a quarter turn right).
Image applyFlip(Image image, int flip) {
  switch (flip) {
    case 3:
      return rotated(image, 2);
    case 5:
      return rotated(image, 3);
    case 6:
      return rotated(image, 1);
    default:
      return image;
  }
}

std::optional<Image> decodeRaw(const std::filesystem::path& file, int maxSide) {
  auto raw = std::make_unique<LibRaw>();
  if (raw->open_file(file.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
  if (raw->unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  int err = 0;
  libraw_processed_image_t* thumb = raw->dcraw_make_mem_thumb(&err);
  if (thumb == nullptr) return std::nullopt;
  std::optional<Image> image;
  if (thumb->type == LIBRAW_IMAGE_JPEG) {
    image = thumbnailOfBuffer(thumb->data, thumb->data_size, maxSide);
  } else if (thumb->type == LIBRAW_IMAGE_BITMAP && thumb->bits == 8 && (thumb->colors == 3 || thumb->colors == 1) &&
             withinPixelLimit(thumb->width, thumb->height)) {
    Image bitmap(thumb->width, thumb->height);
    for (size_t i = 0, n = static_cast<size_t>(thumb->width) * thumb->height; i < n; ++i) {
      for (int c = 0; c < 3; ++c) bitmap.rgb[i * 3 + c] = thumb->data[i * thumb->colors + (thumb->colors == 3 ? c : 0)];
    }
    try {
      image = maxSide > 0 ? fitted(bitmap, maxSide) : bitmap;
    } catch (const ImageScaleError&) {
      // A preview that cannot be shrunk gives no picture, as an unreadable one.
    }
  }
  int flip = raw->imgdata.sizes.flip;
  LibRaw::dcraw_clear_mem(thumb);
  if (!image) return std::nullopt;
  return applyFlip(std::move(*image), flip);
}

}  // namespace

void initImageLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    VIPS_INIT("quorvin");
    // The indexer already decodes files in parallel: keep vips on the
    // calling thread and its operation cache small.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    // Files come from anywhere: only the loaders meant for untrusted input
    // (JPEG, PNG, HEIF, TIFF, WebP, GIF and the like) may read them.
    vips_block_untrusted_set(TRUE);
    g_log_set_handler(
        "VIPS",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
        dropWarning, nullptr);
  });
}

bool isRawExtension(std::string_view extension) {
  static const char* const kRaw[] = {"dng", "cr2", "cr3", "arw", "nef", "raf"};
  return std::any_of(std::begin(kRaw), std::end(kRaw), [&](const char* e) { return extension == e; });
}

std::optional<Image> decodeImage(const std::filesystem::path& file, int maxSide) {
  initImageLibrary();
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  if (isRawExtension(ext)) {
    if (auto image = decodeRaw(file, maxSide)) return image;
    // A DNG without a usable preview may still be a TIFF vips can read.
  }
  if (!declaresAllowedSize(vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr)))
    return std::nullopt;
  int box = boxFor(maxSide);
  VipsImage* out = nullptr;
  int rc = vips_thumbnail(file.c_str(), &out, box, "height", box, "size", VIPS_SIZE_DOWN, nullptr);
  return finishThumbnail(rc, out);
}

std::optional<Image> decodeImage(std::span<const uint8_t> bytes, int maxSide) {
  if (bytes.empty()) return std::nullopt;
  return thumbnailOfBuffer(bytes.data(), bytes.size(), maxSide);
}

std::optional<ImageSize> imageSize(const std::filesystem::path& file) {
  initImageLibrary();
  VipsImage* image = vips_image_new_from_file(file.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  ImageSize size{image->Xsize, image->Ysize};
  g_object_unref(image);
  return size;
}

}  // namespace quorvin

#include "platform/ImageDecoder.h"

#include <libraw/libraw.h>
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvin {

namespace {

struct VipsUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

// A large bound for "keep the full size": vips thumbnail needs a box, and
// refuses one beyond its largest coordinate, this value.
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

// A larger side than the bound asks for no reduction either.
int boxFor(int maxSide) { return maxSide > 0 ? std::min(maxSide, kNoLimit) : kNoLimit; }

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

// libraw with the reader of its preview in sight. unpack_thumb reads the
// preview from its declared offset into buffers sized by its declared length,
// width and height, and some of its readers overrun those buffers on damaged
// declarations; only the two readers of the previews decoded here are let
// run, and only on a preview that lies inside the file.
class RawFile : public LibRaw {
 public:
  bool previewWithinFile(uint64_t fileSize) const {
    const libraw_thumbnail_t& t = imgdata.thumbnail;
    const INT64 offset = libraw_internal_data.internal_data.toffset;
    const unsigned misc = libraw_internal_data.unpacker_data.thumb_misc;
    uint64_t length = t.tlength;
    if (write_thumb == &RawFile::jpeg_thumb) {
      // Its first two bytes are overwritten with the JPEG mark.
      if (length < 2) return false;
    } else if (write_thumb == &RawFile::ppm_thumb) {
      const uint64_t colours = misc >> 5 & 7;
      const uint64_t needed = static_cast<uint64_t>(t.twidth) * t.theight * colours;
      // 8-bit, one or three colours; a length short of the pixels sends
      // libraw looking for the strips elsewhere in the file.
      if ((misc & 31) != 8 || (colours != 1 && colours != 3) || needed == 0 || (length != 0 && length < needed))
        return false;
      if (length == 0) length = needed;
    } else {
      return false;
    }
    return offset > 0 && static_cast<uint64_t>(offset) <= fileSize && length <= fileSize - static_cast<uint64_t>(offset);
  }
};

std::optional<Image> decodeRaw(std::span<const uint8_t> file, int maxSide) {
  auto raw = std::make_unique<RawFile>();
  if (raw->open_buffer(const_cast<uint8_t*>(file.data()), file.size()) != LIBRAW_SUCCESS) return std::nullopt;
  if (!raw->previewWithinFile(file.size())) return std::nullopt;
  if (raw->unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  int err = 0;
  libraw_processed_image_t* thumb = raw->dcraw_make_mem_thumb(&err);
  if (thumb == nullptr) return std::nullopt;
  std::optional<Image> image;
  if (thumb->type == LIBRAW_IMAGE_JPEG) {
    image = thumbnailOfBuffer(thumb->data, thumb->data_size, maxSide);
  } else if (thumb->type == LIBRAW_IMAGE_BITMAP && thumb->bits == 8 && (thumb->colors == 3 || thumb->colors == 1) &&
             withinPixelLimit(thumb->width, thumb->height) &&
             thumb->data_size >= static_cast<size_t>(thumb->width) * thumb->height * thumb->colors) {
    // A damaged file can declare a preview larger than the bytes it holds.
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

// TIFF files begin with a byte order mark and the number 42 (43 for BigTIFF).
bool startsAsTIFF(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
         (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

// libtiff's messages about damaged files; what failed shows as the failed file.
int dropTIFFMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TIFFCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TIFFPtr = std::unique_ptr<TIFF, TIFFCloser>;

// Opens with libtiff's messages dropped; `open` is TIFFOpenExt or TIFFClientOpenExt.
template <class Open>
TIFFPtr openTIFFQuietly(Open open) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), dropTIFFMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropTIFFMessage, nullptr);
  return TIFFPtr(open(options.get()));
}

// Bytes in memory read as a file by libtiff.
struct TIFFMemory {
  std::span<const uint8_t> bytes;
  toff_t at = 0;

  static tmsize_t read(thandle_t h, void* buffer, tmsize_t size) {
    auto* m = static_cast<TIFFMemory*>(h);
    if (size < 0 || m->at >= m->bytes.size()) return 0;
    size_t n = std::min<size_t>(static_cast<size_t>(size), m->bytes.size() - m->at);
    std::memcpy(buffer, m->bytes.data() + m->at, n);
    m->at += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t write(thandle_t, void*, tmsize_t) { return 0; }
  static toff_t seek(thandle_t h, toff_t offset, int whence) {
    auto* m = static_cast<TIFFMemory*>(h);
    toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes.size() : 0;
    if (offset > std::numeric_limits<toff_t>::max() - base) return static_cast<toff_t>(-1);
    m->at = base + offset;
    return m->at;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size(thandle_t h) { return static_cast<TIFFMemory*>(h)->bytes.size(); }
  static int map(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<TIFFMemory*>(h);
    *base = const_cast<uint8_t*>(m->bytes.data());
    *size = m->bytes.size();
    return 1;
  }
  static void unmap(thandle_t, void*, toff_t) {}
};

// The stored pixel that shows at (x, y) of the upright picture, for an
// EXIF/TIFF orientation (1 to 8) of a stored picture of w × h.
struct OrientedSource {
  size_t x, y;
};
OrientedSource storedPixel(int orientation, size_t x, size_t y, size_t w, size_t h) {
  switch (orientation) {
    case ORIENTATION_TOPRIGHT:
      return {w - 1 - x, y};
    case ORIENTATION_BOTRIGHT:
      return {w - 1 - x, h - 1 - y};
    case ORIENTATION_BOTLEFT:
      return {x, h - 1 - y};
    case ORIENTATION_LEFTTOP:
      return {y, x};
    case ORIENTATION_RIGHTTOP:
      return {y, h - 1 - x};
    case ORIENTATION_RIGHTBOT:
      return {w - 1 - y, h - 1 - x};
    case ORIENTATION_LEFTBOT:
      return {w - 1 - y, x};
    default:
      return {x, y};
  }
}

// The most bytes one stored byte decodes to, by compression: uncompressed
// data is itself, PackBits makes at most 128 bytes of 2, and no other codec
// of a real picture comes near 65536 bytes of one.
uint64_t maxExpansion(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;
    default:
      return 65536;
  }
}

// Whether the strips or tiles the first picture declares lie inside the file
// and can hold its pixels: the bytes they decode to, for the rows and
// columns declared, at most what their stored bytes expand to. A file of a
// few bytes that declares a large raster is refused before anything is
// allocated for it.
bool dataCanHoldRaster(TIFF* tif, uint32_t height, uint64_t fileSize) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  const ttag_t offsetTag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  const ttag_t countTag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
  if (chunks == 0 || TIFFGetField(tif, offsetTag, &offsets) != 1 || TIFFGetField(tif, countTag, &counts) != 1 ||
      offsets == nullptr || counts == nullptr)
    return false;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  uint32_t rowsPerStrip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  rowsPerStrip = std::clamp<uint32_t>(rowsPerStrip, 1, std::max<uint32_t>(height, 1));
  const uint32_t stripsPerPlane = (height + rowsPerStrip - 1) / rowsPerStrip;
  uint64_t stored = 0, decoded = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    if (offsets[i] > fileSize || counts[i] > fileSize - offsets[i]) return false;
    stored += counts[i];
    uint64_t size = 0;
    if (tiled) {
      size = TIFFTileSize64(tif);
    } else {
      const uint32_t first = (i % stripsPerPlane) * rowsPerStrip;
      size = TIFFVStripSize64(tif, std::min(rowsPerStrip, height - std::min(first, height)));
    }
    if (size == 0) return false;
    decoded += size;
  }
  return decoded / maxExpansion(compression) <= stored;
}

// The first picture of a TIFF through libtiff's RGBA reader, which reads
// what vips does not (YCbCr-subsampled pictures): upright by its
// orientation tag, alpha onto black, fitted into maxSide. fileSize is the
// size of the file or the bytes it is read from.
std::optional<Image> decodeTIFF(TIFF* tif, int maxSide, uint64_t fileSize) {
  if (tif == nullptr) return std::nullopt;
  uint32_t width = 0, height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1 ||
      !withinPixelLimit(width, height) || !dataCanHoldRaster(tif, height, fileSize)) {
    return std::nullopt;
  }
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
  char why[1024];
  if (TIFFRGBAImageOK(tif, why) != 1) return std::nullopt;
  // Asked for in the file's own orientation, the raster holds the pixels as
  // stored, first row first; the turn is made here, for all eight values.
  // Left unfilled: only the rows libtiff decodes take memory, so a file
  // whose data ends early costs what it holds.
  std::unique_ptr<uint32_t[]> raster;
  try {
    raster = std::make_unique_for_overwrite<uint32_t[]>(static_cast<size_t>(width) * height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (TIFFReadRGBAImageOriented(tif, width, height, raster.get(), orientation, 1) != 1) return std::nullopt;
  const bool across = orientation >= ORIENTATION_LEFTTOP;
  const size_t w = width, h = height;
  Image upright(static_cast<int>(across ? h : w), static_cast<int>(across ? w : h));
  for (size_t y = 0; y < static_cast<size_t>(upright.height); ++y) {
    for (size_t x = 0; x < static_cast<size_t>(upright.width); ++x) {
      auto [sx, sy] = storedPixel(orientation, x, y, w, h);
      // Colours come premultiplied by their alpha: already flattened onto black.
      const uint32_t p = raster[sy * w + sx];
      uint8_t* out = upright.pixel(static_cast<int>(x), static_cast<int>(y));
      out[0] = static_cast<uint8_t>(TIFFGetR(p));
      out[1] = static_cast<uint8_t>(TIFFGetG(p));
      out[2] = static_cast<uint8_t>(TIFFGetB(p));
    }
  }
  raster.reset();
  if (maxSide > 0 && std::max(upright.width, upright.height) > maxSide) return fitted(upright, maxSide);
  return upright;
}

std::optional<Image> decodeTIFFBytes(std::span<const uint8_t> bytes, int maxSide) {
  if (!startsAsTIFF(bytes)) return std::nullopt;
  TIFFMemory memory{bytes};
  TIFFPtr tif = openTIFFQuietly([&](TIFFOpenOptions* o) {
    return TIFFClientOpenExt("memory", "r", &memory, TIFFMemory::read, TIFFMemory::write, TIFFMemory::seek,
                             TIFFMemory::close, TIFFMemory::size, TIFFMemory::map, TIFFMemory::unmap, o);
  });
  return decodeTIFF(tif.get(), maxSide, bytes.size());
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

std::optional<Image> decodeImageInProcess(std::span<const uint8_t> bytes, std::string_view extension, int maxSide) {
  std::string ext(extension);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (bytes.empty()) return std::nullopt;
  if (isRawExtension(ext)) {
    if (auto image = decodeRaw(bytes, maxSide)) return image;
    // A DNG without a usable preview may still be a TIFF vips can read.
  }
  return decodeImageInProcess(bytes, maxSide);
}

std::optional<Image> decodeImageInProcess(std::span<const uint8_t> bytes, int maxSide) {
  if (bytes.empty()) return std::nullopt;
  if (auto image = thumbnailOfBuffer(bytes.data(), bytes.size(), maxSide)) return image;
  return decodeTIFFBytes(bytes, maxSide);
}

std::optional<ImageSize> imageSizeInProcess(std::span<const uint8_t> bytes) {
  initImageLibrary();
  if (bytes.empty()) return std::nullopt;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  ImageSize size{image->Xsize, image->Ysize};
  g_object_unref(image);
  return size;
}

}  // namespace quorvin

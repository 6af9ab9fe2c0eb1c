/*
 * Extracts the camera make, model and GPS position from picture bytes held in memory. TIFF-based
 * input goes straight to the EXIF parser, while other formats are opened with libvips to obtain
 * their EXIF blob first. Both routes meet in fromExif, which copies the wanted entries out of
 * libexif's tree through small typed readers. An absent result means the bytes could not be
 * opened, whereas a picture without EXIF yields default fields.
 */
#include "platform/PhotoMetadata.h"

#include <libexif/exif-data.h>
#include <vips/vips.h>

#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/ImageDecoder.h"

namespace quorvin {

namespace {

// TIFF directories of camera files sit near the start; this much is read.
constexpr size_t kTiffPrefix = 4 << 20;
const unsigned char kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};

struct EXIFUnref {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The signature is little-endian ("II") or big-endian ("MM") and contains a NUL, hence memcmp. The
// size test comes first, so empty input is not read.
bool isTiffHeader(const unsigned char* data, size_t size) {
  return size >= 4 && ((std::memcmp(data, "II*\0", 4) == 0) || (std::memcmp(data, "MM\0*", 4) == 0));
}

std::optional<std::string> asciiText(const ExifEntry* entry) {
  if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII || entry->data == nullptr) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(entry->data);
  // The stored text may lack a terminating NUL, so the scan is bounded by the entry's size.
  return std::string(text, strnlen(text, entry->size));
}

// Degrees, minutes and seconds folded into degrees; absent when the entry is
// not a rational number or has a zero denominator.
std::optional<double> degrees(const ExifEntry* entry, ExifByteOrder order) {
  if (entry == nullptr || entry->data == nullptr || entry->components == 0) return std::nullopt;
  bool isSigned = entry->format == EXIF_FORMAT_SRATIONAL;
  if (entry->format != EXIF_FORMAT_RATIONAL && !isSigned) return std::nullopt;
  size_t parts = std::min<size_t>(entry->components, 3);
  // Each rational takes 8 bytes, two 32-bit numbers; an entry too short for its component count is
  // refused before the loop reads it.
  if (entry->size < parts * 8) return std::nullopt;
  double value = 0, unit = 1;
  // The unit runs 1, 60, 3600, so 48, 30 and 36 give 48 + 0.5 + 0.01 = 48.51.
  for (size_t i = 0; i < parts; ++i, unit *= 60) {
    double numerator, denominator;
    if (isSigned) {
      ExifSRational r = exif_get_srational(entry->data + i * 8, order);
      numerator = r.numerator;
      denominator = r.denominator;
    } else {
      ExifRational r = exif_get_rational(entry->data + i * 8, order);
      numerator = r.numerator;
      denominator = r.denominator;
    }
    if (denominator == 0) return std::nullopt;
    value += numerator / denominator / unit;
  }
  return value;
}

// Parses an EXIF block that begins with "Exif\0\0" or with a TIFF header.
PhotoMetadata fromExif(const unsigned char* data, size_t size) {
  PhotoMetadata out;
  std::vector<unsigned char> prefixed;
  // libexif looks for the "Exif" header before the TIFF data, so a bare TIFF block is copied
  // behind one. The copy has to outlive the load below, as data then points into it.
  if (isTiffHeader(data, size)) {
    prefixed.assign(kExifHeader, kExifHeader + sizeof kExifHeader);
    prefixed.insert(prefixed.end(), data, data + size);
    data = prefixed.data();
    size = prefixed.size();
  }
  std::unique_ptr<ExifData, EXIFUnref> exif(exif_data_new());
  if (!exif) return out;
  // Read what is stored; add no entries the standard calls mandatory.
  exif_data_unset_option(exif.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif.get(), data, static_cast<unsigned int>(size));
  out.make = asciiText(exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_MAKE)).value_or("");
  out.model = asciiText(exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_MODEL)).value_or("");
  ExifContent* gps = exif->ifd[EXIF_IFD_GPS];
  out.hasGPS = gps != nullptr && gps->count > 0;
  if (out.hasGPS) {
    // Rationals stay in the byte order of the file until they are read, so degrees needs to be
    // told which it is.
    ExifByteOrder order = exif_data_get_byte_order(exif.get());
    auto entry = [gps](int tag) { return exif_content_get_entry(gps, static_cast<ExifTag>(tag)); };
    out.latitudeRef = asciiText(entry(EXIF_TAG_GPS_LATITUDE_REF));
    out.latitude = degrees(entry(EXIF_TAG_GPS_LATITUDE), order);
    out.longitudeRef = asciiText(entry(EXIF_TAG_GPS_LONGITUDE_REF));
    out.longitude = degrees(entry(EXIF_TAG_GPS_LONGITUDE), order);
  }
  return out;
}

}  // namespace

std::optional<PhotoMetadata> readPhotoMetadataInProcess(std::span<const uint8_t> bytes) {
  // TIFF and the camera files built on it hold the directory themselves.
  if (isTiffHeader(bytes.data(), bytes.size())) return fromExif(bytes.data(), std::min(bytes.size(), kTiffPrefix));
  if (bytes.empty()) return std::nullopt;
  initImageLibrary();
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  PhotoMetadata out;
  const void* blob = nullptr;
  size_t length = 0;
  if (vips_image_get_typeof(image, "exif-data") != 0 && vips_image_get_blob(image, "exif-data", &blob, &length) == 0 &&
      blob != nullptr) {
    // The blob belongs to the image, so it is parsed before the image is released.
    out = fromExif(static_cast<const unsigned char*>(blob), length);
  }
  g_object_unref(image);
  vips_error_clear();
  return out;
}

}  // namespace quorvin

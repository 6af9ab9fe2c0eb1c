#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvin {

// The capture facts a picture file states in its EXIF block: the camera's
// make and model (IFD0) and the GPS position (the GPS IFD), as stored.
struct PhotoMetadata {
  std::string make;                         // empty when missing or not text
  std::string model;                        // empty when missing or not text
  bool hasGPS = false;                      // a GPS block with at least one entry
  std::optional<double> latitude;           // degrees, as stored (minutes and seconds folded in)
  std::optional<double> longitude;          // degrees, as stored
  std::optional<std::string> latitudeRef;   // "N"/"S" as stored; absent when missing or not text
  std::optional<std::string> longitudeRef;  // "E"/"W" as stored; absent when missing or not text
};

// Absent when the file is not a picture this machine can open. JPEG, HEIC,
// PNG and WebP give their EXIF block; TIFF and TIFF-based camera RAW files
// give their own first directory. A picture without EXIF gives empty fields.
// The file is opened here and read by a reader process (ReaderPool.h):
// throws UnreadableFileError when reading it killed the reader or ran past
// its deadline.
std::optional<PhotoMetadata> readPhotoMetadata(const std::filesystem::path& file);

// The same over the file's bytes, read by the libraries in this process:
// what a reader process runs. The agent never calls it on untrusted bytes.
std::optional<PhotoMetadata> readPhotoMetadataInProcess(std::span<const uint8_t> bytes);

}  // namespace quorvin

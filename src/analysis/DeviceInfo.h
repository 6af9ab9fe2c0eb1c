#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin {

// The capturing device, source class and GPS position a photo or video
// states in its own metadata. Stateless: every operation may run on many
// threads at once. Nothing here throws; missing or unreadable metadata gives
// the empty device, a class from the file name alone, and no position.
class DeviceInfo {
 public:
  enum class Source { phone, camera, screen, unknown };

  // The stored text of a source class ("phone", "camera", "screen", "").
  static std::string_view rawValue(Source source);
  // The class with that stored text; absent for any other text.
  static std::optional<Source> source(std::string_view rawValue);

  // Decimal degrees, north and east positive.
  struct Position {
    double lat = 0;
    double lon = 0;
    bool operator==(const Position&) const = default;
  };
  struct Capture {
    std::string device;  // "" when nothing is known
    Source source = Source::unknown;
  };

  struct Metadata {
    Capture capture;
    std::optional<Position> position;
  };

  // The capture and the position from one read of the file's metadata.
  static Metadata read(const std::filesystem::path& file, bool isVideo);
  // read's capture alone, and its position alone.
  static Capture of(const std::filesystem::path& file, bool isVideo);
  static std::optional<Position> coordinate(const std::filesystem::path& file, bool isVideo);

 private:
  // The device (untrimmed, unclassified) and the position a file states.
  static Metadata photoMetadata(const std::filesystem::path& file);
  static Metadata videoMetadata(const std::filesystem::path& file);
  static std::string join(std::string_view make, std::string_view model);
  static Source classify(std::string_view device, const std::filesystem::path& file);
  // A position in ISO 6709 decimal degrees at the start of the text, when valid.
  static std::optional<Position> iso6709(std::string_view text);
  static bool isValid(double lat, double lon);

  friend struct DeviceInfoTestAccess;
};

}  // namespace quorvin

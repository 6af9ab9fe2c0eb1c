/*
 * Works out which device took a photo or video, whether that device is a phone, a camera or a
 * screen capture, and where it was taken. read picks the photo or the video reader; both fill one
 * Metadata with a joined make and model and, when usable, a position. read then trims the device
 * text and passes it with the file name to classify, which matches them against the hint lists and
 * name patterns below. Missing metadata leaves fields empty instead of raising an error.
 */
#include "analysis/DeviceInfo.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/PhotoMetadata.h"
#include "platform/UnicodeText.h"
#include "platform/VideoReader.h"

namespace quorvin {

namespace {

// Matched as substrings of lower-cased text, so an entry with a capital letter would never match.
constexpr std::string_view kPhoneHints[] = {"iphone",  "ipad",   "ipod",    "pixel", "samsung",       "sm-",
                                            "xiaomi",  "redmi",  "poco",    "oppo",  "vivo",          "realme",
                                            "oneplus", "huawei", "infinix", "tecno", "nothing phone", "android"};
// Consulted after the phone hints. Short entries such as "a7" rely on that: "oppo a78" contains
// "a7" but has already been taken as a phone through "oppo".
constexpr std::string_view kCameraHints[] = {
    "sony",  "ilce", "canon",    "eos", "nikon", "fujifilm", "x-t",        "panasonic", "lumix",
    "dc-",   "dmc-", "olympus",  "om-", "leica", "sigma",    "blackmagic", "dji",       "osmo",
    "gopro", "hero", "insta360", "zv-", "a7",    "alpha",    "red ",       "arri"};
constexpr std::string_view kScreenHints[] = {"screenshot",      "screen shot",   "screen recording", "cleanshot",
                                             "tangkapan layar", "rekaman layar", "shottr",           "snipaste"};

// A regular expression compiled once; searching is safe from many threads.
class Pattern {
 public:
  explicit Pattern(const char* expression) {
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(expression), 0, status));
    if (U_FAILURE(status)) pattern_.reset();
  }
  // Each call makes its own matcher, because a matcher holds search state while the compiled
  // pattern does not. The search may hit anywhere in the text, so the expressions below carry
  // their own "^". An expression that did not compile finds nothing.
  bool foundIn(std::string_view text) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
    if (U_FAILURE(status) || !matcher) return false;
    bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

const Pattern& dateTimeName() {
  static const Pattern pattern(R"(^\d{4}-\d{2}-\d{2}[ _]\d{2}[-.]\d{2}[-.]\d{2})");
  return pattern;
}
// Compared with a lower-cased file name, hence the lower-case prefixes: "DSC01234.ARW" arrives as
// "dsc01234.arw".
const Pattern& cameraName() {
  static const Pattern pattern(R"(^(dsc|dscf|_dsc|img_|mvi_|p10|pxl_|c\d{4}|a\d{3}|clip|gx|gh|gopr|dji_))");
  return pattern;
}
// Both numbers need an explicit sign, which is also what separates them: "+37.7749-122.4194"
// matches, while a date such as "2024-05-01" does not.
const Pattern& iso6709Prefix() {
  static const Pattern pattern(R"(^[+-]\d{1,2}(\.\d+)?[+-]\d{1,3}(\.\d+)?)");
  return pattern;
}

template <size_t N>
bool containsAny(std::string_view text, const std::string_view (&hints)[N]) {
  for (std::string_view hint : hints) {
    if (text.find(hint) != std::string_view::npos) return true;
  }
  return false;
}

// A decimal number at `at` (after blanks: a sign, digits, a point, an
// exponent); moves `at` past it.
std::optional<double> scanNumber(std::string_view text, size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  size_t start = at;
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign is taken off by hand and a second sign is
  // refused.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at >= text.size() || text[at] == '+' || text[at] == '-') return std::nullopt;
  double value = 0;
  // Parsing stops at the first character that cannot continue the number. In "+37.7749-122.4194"
  // the latitude ends at the "-", where the next call picks up the longitude.
  auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (error != std::errc()) {
    at = start;
    return std::nullopt;
  }
  at = static_cast<size_t>(end - text.data());
  return negative ? -value : value;
}

// The metadata list of a video: container tags, then each stream's.
std::vector<std::pair<std::string, std::string>> videoTags(const std::filesystem::path& file) {
  using namespace std::chrono_literals;
  auto reader = VideoReader::open(file, VideoReader::Limits{15s, 30s});
  if (!reader) return {};
  return reader->tags();
}

}  // namespace

std::string_view DeviceInfo::rawValue(Source source) {
  switch (source) {
    case Source::phone:
      return "phone";
    case Source::camera:
      return "camera";
    case Source::screen:
      return "screen";
    case Source::unknown:
      break;
  }
  return "";
}

// Searches through rawValue, so the two directions cannot drift apart. The empty string gives
// unknown, not an absent value.
std::optional<DeviceInfo::Source> DeviceInfo::source(std::string_view raw) {
  for (Source s : {Source::phone, Source::camera, Source::screen, Source::unknown}) {
    if (rawValue(s) == raw) return s;
  }
  return std::nullopt;
}

DeviceInfo::Metadata DeviceInfo::read(const std::filesystem::path& file, bool isVideo) {
  Metadata out = isVideo ? videoMetadata(file) : photoMetadata(file);
  out.capture.device = trimmedSpaces(out.capture.device);
  // Runs after the trim, so a device made of blanks counts as empty and the file name may decide.
  out.capture.source = classify(out.capture.device, file);
  return out;
}

DeviceInfo::Capture DeviceInfo::of(const std::filesystem::path& file, bool isVideo) {
  return read(file, isVideo).capture;
}

std::optional<DeviceInfo::Position> DeviceInfo::coordinate(const std::filesystem::path& file, bool isVideo) {
  return read(file, isVideo).position;
}

DeviceInfo::Metadata DeviceInfo::photoMetadata(const std::filesystem::path& file) {
  Metadata out;
  auto metadata = readPhotoMetadata(file);
  if (!metadata) return out;
  out.capture.device = join(metadata->make, metadata->model);
  if (!metadata->hasGPS || !metadata->latitude || !metadata->longitude) return out;
  double lat = *metadata->latitude, lon = *metadata->longitude;
  // The magnitude and the hemisphere are stored apart: 33.86 with "S" becomes -33.86. Without a
  // reference the number keeps its sign.
  if (metadata->latitudeRef && uppercased(*metadata->latitudeRef) == "S") lat = -lat;
  if (metadata->longitudeRef && uppercased(*metadata->longitudeRef) == "W") lon = -lon;
  if (isValid(lat, lon)) out.position = Position{lat, lon};
  return out;
}

DeviceInfo::Metadata DeviceInfo::videoMetadata(const std::filesystem::path& file) {
  Metadata out;
  std::string make, model;
  for (const auto& [key, value] : videoTags(file)) {
    if (value.empty()) continue;
    // The key is not consulted: the first value that starts with a valid coordinate pair wins, and
    // later ones are ignored.
    if (!out.position) out.position = iso6709(value);
    std::string name = lowercased(key);
    // A later make or model tag replaces an earlier one. Software stands in for the model while
    // neither is known, and a model tag that follows still overwrites it.
    if (name.find("make") != std::string::npos || name.find("manufacturer") != std::string::npos) {
      make = value;
    } else if (name.find("model") != std::string::npos) {
      model = value;
    } else if (name.find("software") != std::string::npos && make.empty() && model.empty()) {
      model = value;
    }
  }
  out.capture.device = join(make, model);
  return out;
}

std::string DeviceInfo::join(std::string_view make, std::string_view model) {
  std::string m = trimmedSpaces(make), n = trimmedSpaces(model);
  if (n.empty()) return m;
  if (m.empty()) return n;
  // Avoids a doubled brand: "Canon" and "Canon EOS R5" give "Canon EOS R5", while "Apple" and
  // "iPhone 15" give "Apple iPhone 15".
  if (lowercased(n).starts_with(lowercased(m))) return n;
  return m + " " + n;
}

DeviceInfo::Source DeviceInfo::classify(std::string_view device, const std::filesystem::path& file) {
  std::string d = lowercased(device);
  if (!d.empty()) {
    if (containsAny(d, kPhoneHints)) return Source::phone;
    if (containsAny(d, kCameraHints)) return Source::camera;
  }
  std::string name = lowercased(file.filename().string());
  // Screen names are tested even when a device is stated but matches neither list.
  if (containsAny(name, kScreenHints)) return Source::screen;
  if (dateTimeName().foundIn(name)) return Source::screen;
  // A stated but unrecognised device stays unknown; camera-style file names count just for files
  // that state no device.
  if (!d.empty()) return Source::unknown;
  if (cameraName().foundIn(name)) return Source::camera;
  return Source::unknown;
}

bool DeviceInfo::isValid(double lat, double lon) {
  // Comparisons with NaN are false, so a latitude or longitude that is not a number is refused
  // too. Exactly 0, 0 is treated as no position.
  return std::fabs(lat) <= 90 && std::fabs(lon) <= 180 && !(lat == 0 && lon == 0);
}

std::optional<DeviceInfo::Position> DeviceInfo::iso6709(std::string_view text) {
  if (!iso6709Prefix().foundIn(text)) return std::nullopt;
  size_t at = 0;
  auto lat = scanNumber(text, at);
  if (!lat) return std::nullopt;
  auto lon = scanNumber(text, at);
  if (!lon || !isValid(*lat, *lon)) return std::nullopt;
  return Position{*lat, *lon};
}

}  // namespace quorvin

/*
 * Turns a position into a readable place name by looking up nearby towns in memory. The first call
 * to name loads the tab-separated file, and parse stores each usable town in towns_ and its index
 * under a one-degree cell in grid_. Each call then gathers the towns of the surrounding cells,
 * measures their distances, picks one and joins its name, region and country.
 */
#include "analysis/Places.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "platform/Files.h"
#include "platform/PlainText.h"
#include "platform/Resources.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

constexpr double kRadians = 0.017453292519943295;
constexpr double kEarthDiameter = 12742;  // km
// Coordinates beyond this are not positions and would overflow the cell keys.
constexpr double kLargest = 1e15;

bool usable(double degrees) { return std::isfinite(degrees) && std::fabs(degrees) <= kLargest; }

// Packs a one-degree cell into one integer. Callers add 90 and 180 first, so latitude -6.2 and
// longitude 106.8 give row 83, column 286 and key 83286. Inputs up to 1e15 keep the product near
// 1e18, inside int64_t.
int64_t cellKey(double latRow, double lonColumn) {
  return static_cast<int64_t>(std::floor(latRow)) * 1000 + static_cast<int64_t>(std::floor(lonColumn));
}

// The whole field as a number, an optional sign first.
std::optional<double> wholeNumber(std::string_view field) {
  // from_chars takes a minus sign but no plus sign.
  if (field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+') field.remove_prefix(1);
  double value{};
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    // Empty fields are kept so that later columns hold their positions. The parts point into text,
    // which must outlive them.
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Great-circle distance in km by the haversine formula, with the diameter in place of twice the
// radius. One degree of latitude comes to about 111.2 km.
double distance(double lat1, double lon1, double lat2, double lon2) {
  double dLat = (lat2 - lat1) * kRadians, dLon = (lon2 - lon1) * kRadians;
  double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
             std::cos(lat2 * kRadians) * std::cos(lat1 * kRadians) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return kEarthDiameter * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

}  // namespace

Places& Places::shared() {
  static Places instance;
  return instance;
}

Places::Places() = default;

Places::Places(fs::path file) : file_(std::move(file)) {}

void Places::load() {
  if (loaded_) return;
  // Set before reading, so a missing or invalid file is tried once and leaves the tables empty.
  loaded_ = true;
  std::optional<fs::path> file = file_ ? file_ : resourcePath("places.tsv");
  if (!file) return;
  std::optional<std::string> text = readWholeFile(*file);
  if (!text || !isValidUTF8(*text)) return;
  parse(*text);
}

void Places::parse(const std::string& text) {
  for (std::string_view line : split(text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string_view> fields = split(line, '\t');
    if (fields[0] == "C") {
      if (fields.size() >= 3) countries_[std::string(fields[1])] = std::string(fields[2]);
      continue;
    }
    if (fields.size() < 5) continue;
    std::optional<double> lat = wholeNumber(fields[1]), lon = wholeNumber(fields[2]);
    if (!lat || !lon || !usable(*lat) || !usable(*lon)) continue;
    Town town{std::string(fields[0]), *lat, *lon, std::string(fields[3]), std::string(fields[4]), 0};
    if (fields.size() >= 6) town.pop = parseInteger(fields[5]).value_or(0);
    // Runs before the push_back below, so size() is the index the new town will get.
    grid_[cellKey(*lat + 90, *lon + 180)].push_back(static_cast<int32_t>(towns_.size()));
    towns_.push_back(std::move(town));
  }
}

std::string Places::name(double lat, double lon) {
  MutexLock guard(lock_);
  load();
  if (!usable(lat) || !usable(lon)) return {};

  struct Candidate {
    int32_t town;
    double d;
  };
  std::vector<Candidate> candidates;
  // Two rows either way cover at least two degrees of latitude, about 222 km, more than
  // kMaxDistance.
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      auto cell = grid_.find(cellKey(lat + dy + 90, lon + dx + 180));
      if (cell == grid_.end()) continue;
      for (int32_t index : cell->second) {
        const Town& t = towns_[index];
        candidates.push_back({index, distance(lat, lon, t.lat, t.lon)});
      }
    }
  }
  if (candidates.empty()) return {};

  const Candidate* nearest = &candidates.front();
  for (const Candidate& c : candidates) {
    if (c.d < nearest->d) nearest = &c;
  }
  if (nearest->d > kMaxDistance) return {};

  const Candidate* chosen = nullptr;
  for (const Candidate& c : candidates) {
    // With the nearest at 10 km, a larger town at 13.5 km wins and one at 14.5 km is out. The
    // nearest itself passes, so chosen is set after the loop.
    if (c.d > nearest->d + kNearMargin) continue;
    if (chosen == nullptr || towns_[c.town].pop > towns_[chosen->town].pop) chosen = &c;
  }

  const Town& town = towns_[chosen->town];
  auto country = countries_.find(town.cc);
  const std::string& countryName = country == countries_.end() ? town.cc : country->second;
  std::vector<const std::string*> parts;
  std::string empty;
  // The radius applies to the chosen town, not the nearest: at 27 km only region and country are
  // named.
  for (const std::string* part : {chosen->d <= kTownRadius ? &town.name : &empty, &town.region, &countryName}) {
    if (part->empty()) continue;
    bool repeated = false;
    for (const std::string* kept : parts) repeated = repeated || *kept == *part;
    if (!repeated) parts.push_back(part);
  }
  std::string result;
  for (const std::string* part : parts) {
    if (!result.empty()) result += ", ";
    result += *part;
  }
  return result;
}

}  // namespace quorvin

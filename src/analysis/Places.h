#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"

namespace quorvin {

// The offline gazetteer: names a GPS position as "town, region, country" from
// the table of towns and countries in "places.tsv", read once on first use.
// Lock: `lock_` guards every field and is held for the whole of `name`, loading included.
class Places {
 public:
  // The one instance, reading the "places.tsv" found beside the executable.
  static Places& shared();

  // A gazetteer over the resource "places.tsv".
  Places();
  // A gazetteer over a given file (absent or unreadable: an empty table).
  explicit Places(std::filesystem::path file);
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // The place name of a position in degrees (north and east positive), or ""
  // when no town lies within 150 km. Never fails.
  std::string name(double lat, double lon) QUORVIN_EXCLUDES(lock_);

  static constexpr double kMaxDistance = 150;  // km to the nearest town
  static constexpr double kNearMargin = 4;     // km beyond the nearest that still compete by population
  static constexpr double kTownRadius = 25;    // km within which the town's own name is given

 private:
  struct Town {
    std::string name;
    double lat = 0;
    double lon = 0;
    std::string cc;
    std::string region;
    int64_t pop = 0;
  };

  void load() QUORVIN_REQUIRES(lock_);
  void parse(const std::string& text) QUORVIN_REQUIRES(lock_);

  // Absent: found through the resource lookup.
  std::optional<std::filesystem::path> file_ QUORVIN_GUARDED_BY(lock_);
  std::vector<Town> towns_ QUORVIN_GUARDED_BY(lock_);
  std::unordered_map<std::string, std::string> countries_ QUORVIN_GUARDED_BY(lock_);
  std::unordered_map<int64_t, std::vector<int32_t>> grid_ QUORVIN_GUARDED_BY(lock_);
  bool loaded_ QUORVIN_GUARDED_BY(lock_) = false;
  Mutex lock_;
};

}  // namespace quorvin

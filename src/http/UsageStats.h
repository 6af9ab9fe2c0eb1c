#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvin {

// Opt-in per-day usage counters kept in "stats.json".
// Lock: none yet; it keeps nothing until the statistics are counted.
class UsageStats {
 public:
  UsageStats(std::filesystem::path url, std::optional<bool> consent, bool includeQueries)
      : url_(std::move(url)), consent_(consent), includeQueries_(includeQueries) {}

  const std::filesystem::path& url() const { return url_; }
  std::optional<bool> consent() const { return consent_; }
  bool includeQueries() const { return includeQueries_; }

  // Will add n to today's count of the event once the user has consented.
  void note(const std::string& event, int64_t n);

 private:
  std::filesystem::path url_;
  std::optional<bool> consent_;
  bool includeQueries_;
};

}  // namespace quorvin

#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvin {

// The user's consent to usage statistics and where they would be kept
// ("stats.json"); it counts nothing yet.
// Lock: none; its values do not change after construction.
class UsageStats {
 public:
  UsageStats(std::filesystem::path url, std::optional<bool> consent, bool includeQueries)
      : url_(std::move(url)), consent_(consent), includeQueries_(includeQueries) {}

  const std::filesystem::path& url() const { return url_; }
  std::optional<bool> consent() const { return consent_; }
  bool includeQueries() const { return includeQueries_; }

  // Does nothing yet.
  void note(const std::string& event, int64_t n);
  // Does nothing yet.
  void saveIfNeeded();

 private:
  std::filesystem::path url_;
  std::optional<bool> consent_;
  bool includeQueries_;
};

}  // namespace quorvin

#pragma once

// The user's settings file, "settings.json", and what the agent takes from it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// The user's settings: the whole JSON object of "settings.json".
using Settings = nlohmann::ordered_json;

// The most bytes read of "settings.json" and of "encoder-bench.json"; a larger
// file counts as unreadable.
inline constexpr size_t kMaxSettingsBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxBenchFileBytes = 1024 * 1024;

// The top-level JSON object of the text; absent when it is not JSON (nested
// too deep counts as not JSON) or holds something else at its top.
std::optional<nlohmann::ordered_json> jsonObjectOf(std::string_view text);
// The same of a regular file of at most maxBytes; absent when the file cannot
// be read.
std::optional<nlohmann::ordered_json> readJSONObject(const std::filesystem::path& file, size_t maxBytes);

// "settings.json" as an object; the empty object when it gives none.
Settings readSettings(const std::filesystem::path& file);
// Replaces the file whole with the settings as indented JSON. Absent when
// written; otherwise what failed, and the file is left as it was.
std::optional<std::string> writeSettings(const std::filesystem::path& file, const Settings& settings);

// What the agent takes from the settings; a key of another type takes its
// default.
struct SettingChoices {
  std::optional<std::vector<std::string>> excluded;  // only an array of texts
  bool autoScanDisks = false;
  bool faceScan = true;
  bool indexAll = true;
  bool speech = false;
  std::optional<bool> statsConsent;  // absent: not decided yet
  bool statsQueries = false;
  bool operator==(const SettingChoices&) const = default;
};
SettingChoices settingChoices(const Settings& settings);

}  // namespace quorvin

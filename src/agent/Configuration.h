#pragma once

// How the agent reads its environment, its settings file and the stored
// accelerator choice, and where an item's file lies.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Catalog.h"

namespace quorvin {

// One snapshot of the process environment: name → value.
using Environment = std::map<std::string, std::string>;

// The user's settings: the whole JSON object of "settings.json".
using Settings = nlohmann::ordered_json;

inline constexpr uint16_t kDefaultPort = 8770;

// The process environment as it is now.
Environment environmentSnapshot();
// The variable's value; absent when it is not set (an empty value is set).
std::optional<std::string> valueOf(const Environment& env, std::string_view name);

// QUORVIN_PORT: decimal digits with an optional leading "+", 1 to 65535;
// kDefaultPort when absent or anything else (0 included: the logged address
// must be the one listened on).
uint16_t portSetting(const std::optional<std::string>& text);
// QUORVIN_PARENT_PID: a signed 32-bit decimal number; 0 when absent or
// not such a number.
int32_t parentPIDSetting(const std::optional<std::string>& text);

// The current user's home folder: HOME when set and not empty, else the
// password database's entry.
std::filesystem::path homeFolder(const Environment& env);

// The folders and files the environment names, each made absolute against
// the working directory; an empty value counts as absent.
// QUORVIN_MODELS, else "Wendmor/bench/models" under home.
std::filesystem::path modelsRootFrom(const Environment& env, const std::filesystem::path& home);
// "Quorvin" in XDG_DATA_HOME when that is an absolute path, else in
// ".local/share" under home.
std::filesystem::path appSupportFrom(const Environment& env, const std::filesystem::path& home);
// QUORVIN_CATALOG, else "catalog.sqlite" in appSupport.
std::filesystem::path catalogURLFrom(const Environment& env, const std::filesystem::path& appSupport);
// QUORVIN_UI, else "Wendmor/bench/demo/index.html" under home.
std::filesystem::path uiFileFrom(const Environment& env, const std::filesystem::path& home);

// The top-level JSON object of a file; absent when the file cannot be read,
// is not JSON or holds something else at its top.
std::optional<nlohmann::ordered_json> readJSONObject(const std::filesystem::path& file);

// The accelerator that "encoder-bench.json" chose: its "use" text unless that
// is "cpu"; absent when the file gives none.
std::optional<std::string> benchAccelerator(const std::filesystem::path& benchFile);
// When env (the start-up snapshot) has no QUORVIN_ACCEL, sets the process's
// QUORVIN_ACCEL from the bench file. Returns the value it set.
std::optional<std::string> adoptBenchAccelerator(const Environment& env, const std::filesystem::path& benchFile);

// "settings.json" as an object; the empty object when it gives none.
Settings readSettings(const std::filesystem::path& file);
// Replaces the file whole with the settings as indented JSON. Failures are
// ignored.
void writeSettings(const std::filesystem::path& file, const Settings& settings);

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

// Where the item's file is while its volume is mounted: the first volume of
// the list with the item's id; none when there is no such volume or it has
// no mount path. On a volume mounted at "/" the relative path is the whole
// path; elsewhere it is appended to the mount path. Existence is not tested.
std::optional<std::filesystem::path> fileURL(const std::vector<Catalog::Volume>& volumes, const Catalog::Item& item);

// The line logged when the engine could not be built: the required model
// files missing from the models folder, else the error's description.
std::string engineFailureLine(const std::filesystem::path& modelsRoot, const std::string& description);

}  // namespace quorvin

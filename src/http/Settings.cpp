/*
 * Moves the settings between a JSON file and memory and derives typed choices from them. Reading
 * falls back instead of failing: an unreadable file, text that is not JSON and a top level other
 * than an object all come back absent, which readSettings turns into an empty object.
 * settingChoices then applies defaults key by key, so one bad value does not cost the others.
 */
#include "http/Settings.h"

#include <exception>

#include "platform/Files.h"
#include "platform/JSONText.h"

namespace quorvin {

namespace fs = std::filesystem;

std::optional<nlohmann::ordered_json> jsonObjectOf(std::string_view text) {
  std::optional<nlohmann::ordered_json> value = parseOrderedJSON(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<nlohmann::ordered_json> readJSONObject(const fs::path& file, size_t maxBytes) {
  std::optional<std::string> bytes = readWholeFile(file, maxBytes);
  if (!bytes) return std::nullopt;
  return jsonObjectOf(*bytes);
}

Settings readSettings(const fs::path& file) {
  return readJSONObject(file, kMaxSettingsBytes).value_or(Settings::object());
}

std::optional<std::string> writeSettings(const fs::path& file, const Settings& settings) {
  try {
    // The replace handler swaps invalid UTF-8 for a replacement character; with the default
    // handler dump would throw and nothing would be written.
    writeFileAtomically(file, settings.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& error) {
    // The settings stay in memory; the next change writes them again.
    return error.what();
  }
  return std::nullopt;
}

SettingChoices settingChoices(const Settings& settings) {
  SettingChoices choices;
  if (!settings.is_object()) return choices;
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (auto it = settings.find("excluded"); it != settings.end() && it->is_array()) {
    std::vector<std::string> paths;
    bool texts = true;
    for (const auto& element : *it) {
      if (!element.is_string()) {
        texts = false;
        break;
      }
      paths.push_back(element.get<std::string>());
    }
    // One element that is not a text drops the list: ["/a", 5] leaves it absent, while [] gives a
    // present, empty list.
    if (texts) choices.excluded = std::move(paths);
  }
  choices.autoScanDisks = boolean("autoScanDisks").value_or(false);
  // A value of another type counts as missing, so "faceScan": 0 gives true.
  choices.faceScan = boolean("faceScan").value_or(true);
  choices.indexAll = boolean("indexAll").value_or(true);
  choices.speech = boolean("speech").value_or(false);
  // No default, so that a missing answer stays distinct from a refusal.
  choices.statsConsent = boolean("statsConsent");
  choices.statsQueries = boolean("statsQueries").value_or(false);
  return choices;
}

}  // namespace quorvin

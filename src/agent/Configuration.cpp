#include "agent/Configuration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "core/Encoders.h"
#include "platform/Files.h"
#include "platform/PlainText.h"

extern char** environ;

namespace quorvin {

namespace fs = std::filesystem;

Environment environmentSnapshot() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::optional<std::string> valueOf(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

uint16_t portSetting(const std::optional<std::string>& text) {
  std::optional<int64_t> value = text ? parseInteger(*text) : std::nullopt;
  if (!value || *value < 1 || *value > 65535) return kDefaultPort;
  return static_cast<uint16_t>(*value);
}

int32_t parentPIDSetting(const std::optional<std::string>& text) {
  std::optional<int64_t> value = text ? parseInteger(*text) : std::nullopt;
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return 0;
  return static_cast<int32_t>(*value);
}

fs::path homeFolder(const Environment& env) {
  if (auto home = valueOf(env, "HOME"); home && !home->empty()) return fs::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return fs::path("/");
}

namespace {

// The variable as an absolute path; absent when unset or empty.
std::optional<fs::path> pathValue(const Environment& env, std::string_view name) {
  auto value = valueOf(env, name);
  if (!value || value->empty()) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(*value, ec);
  return ec ? fs::path(*value) : absolute;
}

}  // namespace

fs::path modelsRootFrom(const Environment& env, const fs::path& home) {
  return pathValue(env, "QUORVIN_MODELS").value_or(home / "Wendmor/bench/models");
}

fs::path appSupportFrom(const Environment& env, const fs::path& home) {
  auto xdg = valueOf(env, "XDG_DATA_HOME");
  if (xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "Quorvin";
  return home / ".local/share/Quorvin";
}

fs::path catalogURLFrom(const Environment& env, const fs::path& appSupport) {
  return pathValue(env, "QUORVIN_CATALOG").value_or(appSupport / "catalog.sqlite");
}

fs::path uiFileFrom(const Environment& env, const fs::path& home) {
  return pathValue(env, "QUORVIN_UI").value_or(home / "Wendmor/bench/demo/index.html");
}

std::optional<nlohmann::ordered_json> readJSONObject(const fs::path& file) {
  std::optional<std::string> bytes = readWholeFile(file);
  if (!bytes) return std::nullopt;
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> benchAccelerator(const fs::path& benchFile) {
  std::optional<nlohmann::ordered_json> bench = readJSONObject(benchFile);
  if (!bench) return std::nullopt;
  auto use = bench->find("use");
  if (use == bench->end() || !use->is_string()) return std::nullopt;
  std::string name = use->get<std::string>();
  if (name == "cpu") return std::nullopt;
  return name;
}

std::optional<std::string> adoptBenchAccelerator(const Environment& env, const fs::path& benchFile) {
  if (valueOf(env, "QUORVIN_ACCEL")) return std::nullopt;
  std::optional<std::string> name = benchAccelerator(benchFile);
  if (name) ::setenv("QUORVIN_ACCEL", name->c_str(), 1);
  return name;
}

Settings readSettings(const fs::path& file) { return readJSONObject(file).value_or(Settings::object()); }

void writeSettings(const fs::path& file, const Settings& settings) {
  try {
    writeFileAtomically(file, settings.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception&) {
    // The settings stay in memory; the next change writes them again.
  }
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
    if (texts) choices.excluded = std::move(paths);
  }
  choices.autoScanDisks = boolean("autoScanDisks").value_or(false);
  choices.faceScan = boolean("faceScan").value_or(true);
  choices.indexAll = boolean("indexAll").value_or(true);
  choices.speech = boolean("speech").value_or(false);
  choices.statsConsent = boolean("statsConsent");
  choices.statsQueries = boolean("statsQueries").value_or(false);
  return choices;
}

std::optional<fs::path> fileURL(const std::vector<Catalog::Volume>& volumes, const Catalog::Item& item) {
  for (const Catalog::Volume& volume : volumes) {
    if (volume.uuid != item.volumeUUID) continue;
    if (!volume.mountPath) return std::nullopt;
    const std::string& mount = *volume.mountPath;
    if (mount == "/") return fs::path(item.relativePath);
    // Appended as one more component: one "/" between the two.
    std::string_view base = mount;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    std::string_view rest = item.relativePath;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return fs::path(std::string(base));
    return fs::path(std::string(base) + "/" + std::string(rest));
  }
  return std::nullopt;
}

std::string engineFailureLine(const fs::path& modelsRoot, const std::string& description) {
  ModelPaths models = ModelPaths::bench(modelsRoot);
  std::string missing;
  for (const fs::path& required : {models.imageEncoder, models.textEncoder, models.tokenizerDir}) {
    std::error_code ec;
    if (fs::exists(required, ec)) continue;
    if (!missing.empty()) missing += ", ";
    missing += required.filename().string();
  }
  if (missing.empty()) return "engine gagal start: " + description;
  return "model belum lengkap di " + modelsRoot.string() + " — hilang: " + missing;
}

}  // namespace quorvin

/*
 * Turns environment text and files into the values the agent starts with: numbers fall back to a
 * default when malformed, paths to a place under the home or data folder. The environment is
 * passed in as a snapshot. One function writes instead of reading: it puts the measured
 * accelerator into the process environment.
 */
#include "agent/Configuration.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "analysis/Encoders.h"
#include "http/AgentState.h"
#include "http/Settings.h"
#include "platform/Files.h"
#include "platform/PlainText.h"

namespace quorvin {

namespace fs = std::filesystem;

uint16_t portSetting(const std::optional<std::string>& text) {
  // Parsed as 64 bits so that the range is checked before narrowing: 70000 cast straight to
  // uint16_t would become port 4464.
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
  // sysconf gives -1 when the system names no limit, hence the fixed size. The strings in `entry`
  // point into this buffer, so the path is copied out before it goes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` still null means that the user has no entry, so both are checked.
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
  // An empty value is not absolute either, so it also leads to the folder under home.
  if (xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "Quorvin";
  return home / ".local/share/Quorvin";
}

fs::path catalogPathFrom(const Environment& env, const fs::path& appSupport) {
  return pathValue(env, "QUORVIN_CATALOG").value_or(appSupport / "catalog.sqlite");
}

fs::path uiFileFrom(const Environment& env, const fs::path& home) {
  return pathValue(env, "QUORVIN_UI").value_or(home / "Wendmor/bench/demo/index.html");
}

std::optional<std::string> benchAccelerator(const fs::path& benchFile) {
  std::optional<nlohmann::ordered_json> bench = readJSONObject(benchFile, kMaxBenchFileBytes);
  if (!bench) return std::nullopt;
  auto use = bench->find("use");
  if (use == bench->end() || !use->is_string()) return std::nullopt;
  std::string name = use->get<std::string>();
  if (name == "cpu") return std::nullopt;
  return name;
}

std::optional<std::string> adoptBenchAccelerator(const Environment& env, const fs::path& benchFile) {
  // Being set is enough: even an empty value keeps the bench file from being consulted.
  if (valueOf(env, "QUORVIN_ACCEL")) return std::nullopt;
  std::optional<std::string> name = benchAccelerator(benchFile);
  // Changes the process environment, not `env`. setenv may race with getenv in other threads, so
  // this belongs before they start.
  if (name) ::setenv("QUORVIN_ACCEL", name->c_str(), 1);
  return name;
}

std::string engineFailureLine(const fs::path& modelsRoot, const std::string& description) {
  ModelPaths models = ModelPaths::bench(modelsRoot);
  std::string missing;
  for (const fs::path& required : {models.imageEncoder, models.textEncoder, models.tokenizerDir}) {
    std::error_code ec;
    // A path that cannot be examined counts as missing too, since exists returns false on an
    // error.
    if (fs::exists(required, ec)) continue;
    if (!missing.empty()) missing += ", ";
    missing += required.filename().string();
  }
  if (missing.empty()) return "engine gagal start: " + description;
  return "model belum lengkap di " + modelsRoot.string() + " — hilang: " + missing;
}

}  // namespace quorvin

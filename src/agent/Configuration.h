#pragma once

// How the agent reads its environment, its locations and the stored
// accelerator choice.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Environment.h"

namespace quorvin {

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
std::filesystem::path catalogPathFrom(const Environment& env, const std::filesystem::path& appSupport);
// QUORVIN_UI, else "Wendmor/bench/demo/index.html" under home.
std::filesystem::path uiFileFrom(const Environment& env, const std::filesystem::path& home);

// The accelerator that "encoder-bench.json" chose: its "use" text unless that
// is "cpu"; absent when the file gives none.
std::optional<std::string> benchAccelerator(const std::filesystem::path& benchFile);
// When env (the start-up snapshot) has no QUORVIN_ACCEL, sets the process's
// QUORVIN_ACCEL from the bench file. Returns the value it set.
std::optional<std::string> adoptBenchAccelerator(const Environment& env, const std::filesystem::path& benchFile);

// The line logged when the engine could not be built: the required model
// files missing from the models folder, else the error's description.
std::string engineFailureLine(const std::filesystem::path& modelsRoot, const std::string& description);

}  // namespace quorvin

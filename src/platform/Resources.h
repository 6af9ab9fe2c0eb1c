#pragma once

// Where the files shipped beside the agent are found.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvin {

// Where a resource file shipped with the agent lies: the folder of the
// running executable, then the folder above it; in each, inside the
// resource bundle's "Contents/Resources", inside the bundle, then loose.
// Absent when no candidate exists. Reads nothing.
std::optional<std::filesystem::path> resourcePath(std::string_view name);
// The same lookup over given base folders, in order.
std::optional<std::filesystem::path> resourcePath(std::string_view name,
                                                  const std::vector<std::filesystem::path>& bases);

}  // namespace quorvin

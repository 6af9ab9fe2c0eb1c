#pragma once

// The process environment, read once into a map.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvin {

// One snapshot of the process environment: name → value.
using Environment = std::map<std::string, std::string>;

// The process environment as it is now.
Environment environmentSnapshot();
// The variable's value; absent when it is not set (an empty value is set).
std::optional<std::string> valueOf(const Environment& env, std::string_view name);

}  // namespace quorvin

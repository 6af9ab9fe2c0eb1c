#pragma once

// JSON text from files and requests the agent does not control: nesting is
// bounded, so copying, comparing or writing a value read here never recurses
// deeper than kMaxJSONDepth.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorvin {

// Arrays and objects nested deeper than this make a text unreadable.
inline constexpr int kMaxJSONDepth = 64;

// True when arrays and objects in the JSON text nest deeper than `limit`
// (brackets inside strings do not count).
bool nestsDeeperThan(std::string_view text, int limit);

// The value of the text; absent when it is not JSON or nests deeper than
// kMaxJSONDepth.
std::optional<nlohmann::json> parseJSON(std::string_view text);
std::optional<nlohmann::ordered_json> parseOrderedJSON(std::string_view text);

}  // namespace quorvin

/*
 * Scans the text for nesting depth before parsing it, and gives an absent value for text that is
 * too deep or malformed.
 */
#include "platform/JSONText.h"

namespace quorvin {

namespace {

template <class JSON>
std::optional<JSON> parsed(std::string_view text) {
  // The parser itself keeps its levels on the heap; the check spares every
  // later step that recurses.
  if (nestsDeeperThan(text, kMaxJSONDepth)) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value.
  JSON value = JSON::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, [[[ returns true at the third bracket.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> parseJSON(std::string_view text) { return parsed<nlohmann::json>(text); }

std::optional<nlohmann::ordered_json> parseOrderedJSON(std::string_view text) {
  return parsed<nlohmann::ordered_json>(text);
}

}  // namespace quorvin

#pragma once

#include <string>
#include <string_view>

namespace quorvin {

// Unicode text helpers over UTF-8 (invalid bytes read as U+FFFD).
// Full, locale-independent case mapping.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Without leading and trailing tabs and space separators (line breaks stay).
std::string trimmedSpaces(std::string_view text);
bool isValidUTF8(std::string_view text);

}  // namespace quorvin

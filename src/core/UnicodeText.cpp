/*
 * Case mapping, trimming and validation for UTF-8 text. Case changes go through UTF-16 and so
 * replace invalid bytes, while trimming and validation walk the original bytes and change none of
 * them.
 */
#include "core/UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvin {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A tab is a control character, not a space separator, so it needs its own test; line breaks are
// neither and therefore stop the trimming.
bool isSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string lowercased(std::string_view text) { return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot())); }

// Full mapping can change the length: "ß" becomes "SS".
std::string uppercased(std::string_view text) { return toUTF8(fromUTF8(text).toUpper(icu::Locale::getRoot())); }

std::string trimmedSpaces(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0, end = length;
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    // An ill-formed sequence decodes as a negative value and ends the trimming, so broken bytes at
    // either edge are kept.
    if (c < 0 || !isSpace(c)) break;
    begin = next;
  }
  // The new start bounds the backward walk, so a text of only spaces ends with both positions
  // equal and gives an empty result.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isSpace(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// An empty text is valid, as the loop finds nothing to reject.
bool isValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace quorvin

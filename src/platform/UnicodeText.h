#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// Unicode helpers over UTF-8 texts; ill-formed bytes read as U+FFFD.

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// scalars beyond U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed part (a maximal subpart, at least
// one byte) replaced by U+FFFD.
std::string wellFormedUTF8(std::string_view bytes);

// Lower and upper case by the language-neutral full case mapping.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Without leading and trailing tabs and space separators (line breaks stay).
std::string trimmedSpaces(std::string_view text);
// Without leading and trailing Unicode white space, line breaks included.
std::string trimmedWhiteSpace(std::string_view text);

// The canonical composition (NFC), so canonically equivalent spellings compare equal.
std::string canonical(std::string_view text);

// Equal when the case of every letter is ignored (Unicode case folding) and
// canonically equivalent forms (composed or not) count as one. Texts that are
// not UTF-8 are equal only byte for byte.
bool sameIgnoringCase(std::string_view a, std::string_view b);

// Case-folded (full default folding) with diacritics removed, composed:
// "É" and "é" both become "e". No locale.
std::string folded(std::string_view text);

// One user-perceived character (an extended grapheme cluster) and its first scalar.
struct Character {
  std::string text;
  char32_t first = 0;
};
std::vector<Character> characters(std::string_view text);

// The words one space apart: a space goes before each word once the text so
// far is not empty.
std::string joinedWords(const std::vector<std::string>& words);

// A character that counts as a letter (the first scalar is alphabetic) or a
// number (the first scalar has a numeric type).
bool isLetterOrNumber(const Character& character);

// The text's runs of letter-or-number characters that hold at least two
// characters, in order, each only the first time its key is seen, at most
// maxWords, joined with single spaces.
std::string distinctWords(std::string_view text, size_t maxWords,
                          const std::function<std::string(std::string_view)>& key);

}  // namespace quorvin

/*
 * Checks, repairs, changes case in, trims, compares and splits UTF-8 text by Unicode's rules,
 * using ICU. Checking and trimming scan the bytes in place, while case mapping, normalization and
 * splitting go through ICU's UTF-16 strings, where ill-formed bytes become U+FFFD. distinctWords()
 * builds on characters(), which finds user-perceived characters with an iterator kept per thread.
 */
#include "platform/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <memory>
#include <unordered_set>

namespace quorvin {

namespace {

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUTF8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past the sequence and makes c negative when it is ill-formed, overlong forms
    // and surrogates included.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string wellFormedUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  std::string text;
  text.reserve(bytes.size() + 8);
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U+FFFD in UTF-8, one for each ill-formed sequence stepped over; well-formed ones are
      // copied byte for byte.
      text.append("\xEF\xBF\xBD");
    } else {
      text.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return text;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString s = fromUTF8(text);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  s.toLower(icu::Locale::getRoot());
  return utf8(s);
}

std::string uppercased(std::string_view text) {
  icu::UnicodeString s = fromUTF8(text);
  s.toUpper(icu::Locale::getRoot());
  return utf8(s);
}

namespace {
// Takes tabs and space separators such as U+00A0 but no line breaks, which isWhiteSpace() does
// take.
bool isSpace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }
bool isWhiteSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// The text without the scalars that `strip` admits at either end; an
// ill-formed byte stops the stripping.
std::string trimmed(std::string_view text, bool (*strip)(UChar32)) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !strip(c)) break;
    begin = next;
  }
  // Runs only if something is left: for text stripped whole, begin has already reached end and the
  // result is empty.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !strip(c)) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}
}  // namespace

std::string trimmedSpaces(std::string_view text) { return trimmed(text, isSpace); }

std::string trimmedWhiteSpace(std::string_view text) { return trimmed(text, isWhiteSpace); }

// Composes to NFC, so "e" followed by U+0301 becomes the single U+00E9. When ICU fails, the text
// comes back without normalization.
std::string canonical(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = fromUTF8(text);
  if (U_FAILURE(status)) return utf8(s);
  icu::UnicodeString out = nfc->normalize(s, status);
  return U_FAILURE(status) ? utf8(s) : utf8(out);
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Conversion would turn different ill-formed bytes into the same U+FFFD, so such input is
  // compared byte for byte.
  if (!isValidUTF8(a) || !isValidUTF8(b)) return a == b;
  icu::UnicodeString ua = fromUTF8(a), ub = fromUTF8(b);
  UErrorCode status = U_ZERO_ERROR;
  int32_t order =
      unorm_compare(ua.getBuffer(), ua.length(), ub.getBuffer(), ub.length(), U_COMPARE_IGNORE_CASE, &status);
  return U_FAILURE(status) ? a == b : order == 0;
}

// Folds case, decomposes so that accents become separate marks, drops those and recomposes: U+00C9
// becomes U+00E9, then "e" with U+0301, then "e".
std::string folded(std::string_view text) {
  icu::UnicodeString s = fromUTF8(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return utf8(s);
  icu::UnicodeString decomposed = nfd->normalize(s, status);
  if (U_FAILURE(status)) return utf8(s);
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
  }
  icu::UnicodeString out = nfc->normalize(bare, status);
  return U_FAILURE(status) ? utf8(bare) : utf8(out);
}

namespace {

// One character-boundary iterator per thread (creating one loads ICU data);
// null when ICU cannot make one.
icu::BreakIterator* characterBreaks() {
  // The initializer runs once per thread, so after a failed creation that thread keeps getting
  // null.
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return breaks.get();
}

}  // namespace

std::vector<Character> characters(std::string_view text) {
  icu::UnicodeString s = fromUTF8(text);
  std::vector<Character> out;
  auto add = [&](int32_t start, int32_t end) {
    out.push_back({utf8(s.tempSubStringBetween(start, end)), static_cast<char32_t>(s.char32At(start))});
  };
  icu::BreakIterator* breaks = characterBreaks();
  if (breaks == nullptr) {
    // Without break rules every scalar stands alone.
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) add(i, s.moveIndex32(i, 1));
    return out;
  }
  breaks->setText(s);
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    add(start, end);
  }
  return out;
}

std::string joinedWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool isLetterOrNumber(const Character& character) {
  // Only the first scalar decides, so marks that follow a letter do not matter; the numeric type
  // admits fractions such as U+00BD too.
  UChar32 c = static_cast<UChar32>(character.first);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// With a key that returns the word unchanged and maxWords 2, "a red, red blue fox" gives "red
// blue": "a" is too short, the second "red" repeats and "fox" is over the limit.
std::string distinctWords(std::string_view text, size_t maxWords,
                          const std::function<std::string(std::string_view)>& key) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  std::string word;
  size_t length = 0;  // characters in `word`
  auto endWord = [&] {
    // The order of the tests matters: key is not called for short words or once the limit is
    // reached, and the first spelling of a key is the one kept.
    if (length >= 2 && kept.size() < maxWords && seen.insert(key(word)).second) kept.push_back(word);
    word.clear();
    length = 0;
  };
  for (const Character& c : characters(text)) {
    if (isLetterOrNumber(c)) {
      word += c.text;
      ++length;
    } else {
      endWord();
    }
  }
  // A word that runs to the end of the text has no separator to close it.
  endWord();
  return joinedWords(kept);
}

}  // namespace quorvin

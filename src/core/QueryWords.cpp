/*
 * Splits search text into words and matches them against fixed lists to find media kinds and words
 * that carry content. Text goes from UTF-8 to UTF-16, is walked one grapheme cluster at a time,
 * and the pieces between separators come back as UTF-8; the splitters differ only in the separator
 * test they hand to the shared cutting helper. The lists are static locals, built on first use and
 * returned by reference. They are lower case and compared exactly, so the methods that consult
 * them lowercase the query first.
 */
#include "core/QueryWords.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <functional>
#include <memory>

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

// One character-boundary iterator per thread (creating one loads ICU data);
// null when ICU cannot make one.
icu::BreakIterator* characterBreaks() {
  // Being per thread, the iterator needs no lock, but it is shared by the calls on that thread. A
  // failed creation is kept as null, so that thread stays on the code point fallback.
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return breaks.get();
}

// Calls visit(start, end) for every character (grapheme cluster) of text, in
// order, with UTF-16 offsets; code point by code point without ICU's data.
void eachCharacter(const icu::UnicodeString& text, const std::function<void(int32_t, int32_t)>& visit) {
  icu::BreakIterator* breaks = characterBreaks();
  if (breaks == nullptr) {
    for (int32_t start = 0; start < text.length(); start = text.moveIndex32(start, 1)) {
      visit(start, text.moveIndex32(start, 1));
    }
    return;
  }
  // The iterator refers to the text instead of copying it, so the text must outlive the loop. A
  // visitor must not start another walk on the same thread: that would point this iterator at a
  // different text midway.
  breaks->setText(text);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    visit(start, end);
  }
}

// Cuts text at every character for which isSeparator(text, start, end) holds;
// empty pieces are dropped.
std::vector<std::string> cut(std::string_view utf8,
                             const std::function<bool(const icu::UnicodeString&, int32_t, int32_t)>& isSeparator) {
  icu::UnicodeString text = fromUTF8(utf8);
  std::vector<std::string> pieces;
  int32_t pieceStart = 0;
  auto flush = [&](int32_t pieceEnd) {
    // The temporary substring only aliases the text; converting it to UTF-8 makes the copy that is
    // kept. The length check drops the empty pieces that leading, trailing or doubled separators
    // produce.
    if (pieceEnd > pieceStart) pieces.push_back(toUTF8(text.tempSubStringBetween(pieceStart, pieceEnd)));
  };
  eachCharacter(text, [&](int32_t start, int32_t end) {
    if (!isSeparator(text, start, end)) return;
    flush(start);
    pieceStart = end;
  });
  // The last piece has no separator after it, so it is flushed here.
  flush(text.length());
  return pieces;
}

// A character that is exactly one of the given ASCII separators.
auto oneOf(std::string_view separators) {
  // The lambda keeps only a view of the separators, so the characters behind it must outlive the
  // lambda; the string literals passed in this file do.
  return [separators](const icu::UnicodeString& text, int32_t start, int32_t end) {
    // A cluster longer than one UTF-16 unit is no match: a space followed by a combining accent is
    // one character here and does not cut.
    if (end - start != 1) return false;
    char16_t c = text.charAt(start);
    return c < 0x80 && separators.find(static_cast<char>(c)) != std::string_view::npos;
  };
}

// Letter and number tests look at the character's first code point.
bool isLetter(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
// Wider than the decimal digits: characters such as "½" and "²" have a numeric type too and count
// as numbers.
bool isNumber(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

}  // namespace

const std::set<std::string>& QueryWords::mediaWords() {
  static const std::set<std::string> words{"foto", "gambar", "potret",  "screenshot", "video",
                                           "klip", "clip",   "footage", "rekaman"};
  return words;
}

// The same five words that kindWords maps to video; change both lists together to keep them in
// agreement.
const std::set<std::string>& QueryWords::videoWords() {
  static const std::set<std::string> words{"video", "klip", "clip", "footage", "rekaman"};
  return words;
}

const std::vector<std::string>& QueryWords::fillerWords() {
  static const std::vector<std::string> words{"sama",   "sm",      "dan", "dgn", "dengan",
                                              "bareng", "bersama", "si",  "and", "with"};
  return words;
}

const std::vector<std::string>& QueryWords::noTemplateWords() {
  static const std::vector<std::string> words{"foto", "potret", "sebuah", "gambar", "video", "cuplikan", "tangkapan"};
  return words;
}

// Unlike mediaWords, this has no "screenshot": that word mentions media but gives no photo or
// video hint.
const std::vector<std::pair<std::string, Catalog::Kind>>& QueryWords::kindWords() {
  using Kind = Catalog::Kind;
  static const std::vector<std::pair<std::string, Kind>> words{
      {"foto", Kind::photo}, {"gambar", Kind::photo}, {"potret", Kind::photo},  {"video", Kind::video},
      {"klip", Kind::video}, {"clip", Kind::video},   {"footage", Kind::video}, {"rekaman", Kind::video}};
  return words;
}

const std::set<std::string>& QueryWords::joiningWords() {
  static const std::set<std::string> words{"di",     "pas", "lagi", "yang", "yg",     "sedang", "saat",
                                           "ketika", "ke",  "dari", "dan",  "dengan", "sama",   "lg",
                                           "the",    "a",   "an",   "of",   "in",     "at",     "on"};
  return words;
}

// The root locale keeps the result independent of the machine's language; under Turkish rules "I"
// would not become "i" and list lookups would miss.
std::string QueryWords::lowercased(std::string_view text) {
  icu::UnicodeString u = fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

// An "e" followed by a combining acute accent counts as one character, though it is two code
// points.
size_t QueryWords::characterCount(std::string_view text) {
  size_t count = 0;
  eachCharacter(fromUTF8(text), [&](int32_t, int32_t) { ++count; });
  return count;
}

std::string QueryWords::characterPrefix(std::string_view text, size_t n) {
  icu::UnicodeString u = fromUTF8(text);
  int32_t prefixEnd = 0;
  size_t count = 0;
  eachCharacter(u, [&](int32_t, int32_t end) {
    // The walk cannot be stopped early, so later characters are visited but no longer move the
    // end. With n = 2 "foto" gives "fo"; n = 0 gives an empty text, and a shorter text comes back
    // whole.
    if (count++ < n) prefixEnd = end;
  });
  return toUTF8(u.tempSubStringBetween(0, prefixEnd));
}

std::vector<std::string> QueryWords::spaceWords(std::string_view text) { return cut(text, oneOf(" ")); }

// Cuts at tabs, line breaks and no-break spaces as well, where spaceWords cuts only at the plain
// space.
std::vector<std::string> QueryWords::whiteSpaceWords(std::string_view text) {
  return cut(text,
             [](const icu::UnicodeString& t, int32_t start, int32_t) { return u_isUWhiteSpace(t.char32At(start)); });
}

// Digits stay inside words: "foto2024_bali" gives "foto2024" and "bali".
std::vector<std::string> QueryWords::nameWords(std::string_view text) {
  return cut(text, [](const icu::UnicodeString& t, int32_t start, int32_t) {
    UChar32 c = t.char32At(start);
    return !isLetter(c) && !isNumber(c);
  });
}

// Digits separate here, so "video2024" gives just "video".
std::vector<std::string> QueryWords::letterWords(std::string_view text) {
  return cut(text, [](const icu::UnicodeString& t, int32_t start, int32_t) { return !isLetter(t.char32At(start)); });
}

std::pair<std::optional<Catalog::Kind>, std::string> QueryWords::kindHint(std::string_view query) {
  std::vector<std::string> words = spaceWords(lowercased(query));
  // At least two words are needed, so a lone "foto" stays a search for that word. "foto formal" is
  // kept whole as a phrase and gives no hint.
  if (words.size() >= 2 && !(words[0] == "foto" && words[1] == "formal")) {
    for (const auto& [word, kind] : kindWords()) {
      if (word != words[0]) continue;
      std::string rest;
      for (size_t i = 1; i < words.size(); ++i) {
        if (i > 1) rest += ' ';
        rest += words[i];
      }
      // With a hint the rest is lowercased and single-spaced: "Foto Pantai  Bali" gives photo and
      // "pantai bali". Without one the query is returned exactly as it came.
      return {kind, rest};
    }
  }
  return {std::nullopt, std::string(query)};
}

bool QueryWords::mentionsMedia(std::string_view query) {
  // Splitting at non-letters finds "video" in "video2024", but the match is on whole words, so
  // "videos" does not count.
  for (const std::string& word : letterWords(lowercased(query))) {
    if (mediaWords().count(word)) return true;
  }
  return false;
}

std::vector<std::string> QueryWords::queryWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::string& piece : cut(lowercased(text), oneOf(" _-."))) {
    // The minimum is two characters, not bytes: "IMG_2024-a.jpg" gives "img", "2024" and "jpg".
    // Order and duplicates are kept.
    if (characterCount(piece) >= 2) words.push_back(std::move(piece));
  }
  return words;
}

// The set merges repeats and loses the order: "Foto di pantai, foto" gives "foto" and "pantai".
std::set<std::string> QueryWords::contentWords(std::string_view text) {
  std::set<std::string> words;
  for (std::string& word : nameWords(lowercased(text))) {
    if (!joiningWords().count(word)) words.insert(std::move(word));
  }
  return words;
}

}  // namespace quorvin

/*
 * Splits search text into words in several ways and holds the Indonesian and English word lists
 * that decide what a word means for a search. The splitters share cut() and differ only in what
 * they treat as a separator, working on whole characters rather than bytes. On top of them,
 * kindHint(), mentionsMedia(), queryWords() and contentWords() lowercase the text first, because
 * the lists are lowercase. The lists are constants built on first use, so there is no changing
 * state.
 */
#include "search/QueryWords.h"

#include <unicode/uchar.h>

#include <functional>

#include "platform/UnicodeText.h"

namespace quorvin {

namespace {

// Cuts text at every character for which isSeparator holds; empty pieces are
// dropped.
std::vector<std::string> cut(std::string_view text, const std::function<bool(const Character&)>& isSeparator) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const Character& c : characters(text)) {
    if (!isSeparator(c)) {
      piece += c.text;
      continue;
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    // A moved-from string has no defined content, so it is cleared before the next piece is
    // gathered.
    piece.clear();
  }
  // The last piece has no separator after it and would otherwise be lost.
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// A character that is exactly one of the given ASCII separators.
auto oneOf(std::string_view separators) {
  // Keeps a view, not a copy, so the separators must outlive the returned function; the callers
  // here pass literals.
  return [separators](const Character& c) {
    return c.text.size() == 1 && separators.find(c.text[0]) != std::string_view::npos;
  };
}

}  // namespace

const std::set<std::string>& QueryWords::mediaWords() {
  // Holds "screenshot", which kindWords() does not: such a query mentions media but gets no kind
  // from kindHint().
  static const std::set<std::string> words{"foto", "gambar", "potret",  "screenshot", "video",
                                           "klip", "clip",   "footage", "rekaman"};
  return words;
}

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

const std::vector<std::pair<std::string, CatalogRecords::Kind>>& QueryWords::kindWords() {
  using Kind = CatalogRecords::Kind;
  // Each word occurs once, so the order does not affect kindHint(). Its video entries are the same
  // words as videoWords().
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

// The qualifier is needed: without it the name would resolve to this member and call itself
// without end.
std::string QueryWords::lowercased(std::string_view text) { return quorvin::lowercased(text); }

size_t QueryWords::characterCount(std::string_view text) { return characters(text).size(); }

std::string QueryWords::characterPrefix(std::string_view text, size_t n) {
  std::string prefix;
  for (const Character& c : characters(text)) {
    // Tested before appending, so n = 0 gives an empty prefix; a text shorter than n comes back
    // whole.
    if (n-- == 0) break;
    prefix += c.text;
  }
  return prefix;
}

// Splits at the plain space alone; tabs and line breaks stay inside words, unlike in
// whiteSpaceWords().
std::vector<std::string> QueryWords::spaceWords(std::string_view text) { return cut(text, oneOf(" ")); }

std::vector<std::string> QueryWords::whiteSpaceWords(std::string_view text) {
  return cut(text, [](const Character& c) { return u_isUWhiteSpace(static_cast<UChar32>(c.first)); });
}

// Digits stay in the word and hyphens do not: "sore2" is one word, "anak-anak" is two.
std::vector<std::string> QueryWords::nameWords(std::string_view text) {
  return cut(text, [](const Character& c) { return !isLetterOrNumber(c); });
}

std::vector<std::string> QueryWords::letterWords(std::string_view text) {
  // A letter by its first code point, as isLetterOrNumber tests.
  return cut(text,
             [](const Character& c) { return !u_hasBinaryProperty(static_cast<UChar32>(c.first), UCHAR_ALPHABETIC); });
}

// "video pantai malam" gives the video kind and "pantai malam". Only the first word counts, and a
// lone "video" stays a search text because nothing would remain of it. Queries beginning "foto
// formal" are also left whole. With a hint the rest comes back lowercased, without one the query
// is returned exactly as given.
std::pair<std::optional<CatalogRecords::Kind>, std::string> QueryWords::kindHint(std::string_view query) {
  std::vector<std::string> words = spaceWords(lowercased(query));
  if (words.size() >= 2 && !(words[0] == "foto" && words[1] == "formal")) {
    for (const auto& [word, kind] : kindWords()) {
      if (word != words[0]) continue;
      words.erase(words.begin());
      return {kind, joinedWords(words)};
    }
  }
  return {std::nullopt, std::string(query)};
}

bool QueryWords::mentionsMedia(std::string_view query) {
  // Splitting at digits too finds "video" in "video2", at any place in the query.
  for (const std::string& word : letterWords(lowercased(query))) {
    if (mediaWords().count(word)) return true;
  }
  return false;
}

// Also splits file names: "IMG_0042.jpg" gives "img", "0042" and "jpg". Order and repeats are
// kept, pieces of one character are not.
std::vector<std::string> QueryWords::queryWords(std::string_view text) {
  std::vector<std::string> words;
  for (std::string& piece : cut(lowercased(text), oneOf(" _-."))) {
    if (characterCount(piece) >= 2) words.push_back(std::move(piece));
  }
  return words;
}

// Being a set, the result loses order and repeats: "anak di taman" gives "anak" and "taman". It is
// empty when the text has nothing but joining words.
std::set<std::string> QueryWords::contentWords(std::string_view text) {
  std::set<std::string> words;
  for (std::string& word : nameWords(lowercased(text))) {
    if (!joiningWords().count(word)) words.insert(std::move(word));
  }
  return words;
}

}  // namespace quorvin

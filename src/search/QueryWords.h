#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

// The word lists of search queries and the ways a query is cut into words.
// Texts are UTF-8 (invalid bytes read as U+FFFD); "characters" are
// user-perceived characters (grapheme clusters); lowercasing is full Unicode
// lowercasing without a locale. Stateless: the lists are built once, on first
// use, and every function is safe from any thread.
struct QueryWords {
  // Words that only say "picture" or "video".
  static const std::set<std::string>& mediaWords();
  // Words that ask for videos when a query names people.
  static const std::set<std::string>& videoWords();
  // Words dropped from what remains of a query once people's names are out.
  static const std::vector<std::string>& fillerWords();
  // A text whose first word is one of these is embedded without the caption template.
  static const std::vector<std::string>& noTemplateWords();
  // First words that ask for a kind of item.
  static const std::vector<std::pair<std::string, CatalogRecords::Kind>>& kindWords();
  // Words without content, left out of a query's content words.
  static const std::set<std::string>& joiningWords();

  static std::string lowercased(std::string_view text);
  static size_t characterCount(std::string_view text);
  // The first n characters of the text (all of it when it is shorter).
  static std::string characterPrefix(std::string_view text, size_t n);

  // The cuts; empty pieces are dropped, order is kept, nothing is lowercased.
  // At the space character U+0020 only.
  static std::vector<std::string> spaceWords(std::string_view text);
  // At every white-space character.
  static std::vector<std::string> whiteSpaceWords(std::string_view text);
  // At every character that is neither a letter nor a number.
  static std::vector<std::string> nameWords(std::string_view text);
  // At every character that is not a letter.
  static std::vector<std::string> letterWords(std::string_view text);

  // The kind the first word asks for and the query without that word
  // (lowercased, single spaces); no kind and the query unchanged when the
  // query has one word, starts with another word, or starts "foto formal".
  static std::pair<std::optional<CatalogRecords::Kind>, std::string> kindHint(std::string_view query);
  // Whether the lowercased query holds a media word among its letter words.
  static bool mentionsMedia(std::string_view query);
  // The lowercased text cut at " ", "_", "-" and ".", pieces of fewer than
  // two characters dropped, repeats kept: the words looked for in item texts.
  static std::vector<std::string> queryWords(std::string_view text);
  // The lowercased text's name words without the joining words.
  static std::set<std::string> contentWords(std::string_view text);
};

}  // namespace quorvin

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvin {

// Rewrites the free text of a search into plain words: lowercase, no
// punctuation, "anak2" spelled out, filler words dropped, slang replaced
// through a table, the colloquial prefix "nge" stripped, two head-scarf
// phrases rewritten. Immutable after construction, so normalize() is safe
// from any thread without a lock.
class QueryNormalizer {
 public:
  using Words = std::unordered_map<std::string, std::string>;
  using Drop = std::unordered_set<std::string>;

  QueryNormalizer() = default;  // both tables empty
  QueryNormalizer(Words words, Drop drop);

  // The normaliser of the shipped "slang.json"; empty tables when it is
  // missing or not of the expected form. Never fails, logs nothing.
  static QueryNormalizer bundled();
  // The normaliser of one slang file: a JSON object with "words" (an object
  // of strings) and "drop" (an array of strings); empty tables when the file
  // cannot be read or either member is missing or of another type.
  static QueryNormalizer fromFile(const std::filesystem::path& file);

  // The normalised query; the input trimmed of spaces and tabs when nothing
  // is left of it.
  std::string normalize(std::string_view query) const;

  const Words& words() const { return words_; }
  const Drop& drop() const { return drop_; }

 private:
  Words words_;
  Drop drop_;
};

}  // namespace quorvin

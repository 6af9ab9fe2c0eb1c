#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvin {

// A tokenizer of the BERT kind over a plain WordPiece vocabulary file (one
// token per line, its id the 0-based line number). Immutable once built, so
// any number of threads may encode at once.
class WordPieceTokenizer {
 public:
  // The vocabulary file could not be read as UTF-8 text.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  static constexpr size_t maxWordChars = 100;  // longer words become `unk`

  // Reads the vocabulary; throws Error when it cannot be read as UTF-8.
  WordPieceTokenizer(const std::filesystem::path& vocabPath, bool lowercase);

  // [cls] + the ids of the text's word pieces + [sep], at most maxLength ids
  // (for maxLength of 2 or more); pieces that do not fit are left out.
  std::vector<int32_t> encode(std::string_view text, int maxLength) const;

  const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
  bool lowercase() const { return lowercase_; }
  int32_t unk() const { return unk_; }
  int32_t cls() const { return cls_; }
  int32_t sep() const { return sep_; }

 private:
  std::vector<std::string> basicTokenize(std::string_view text) const;
  void wordPiece(const std::string& word, std::vector<int32_t>& ids) const;

  std::unordered_map<std::string, int32_t> vocab_;
  bool lowercase_;
  int32_t unk_ = 100;
  int32_t cls_ = 101;
  int32_t sep_ = 102;
};

}  // namespace quorvin

/*
 * Turns text into vocabulary ids in two stages. basicTokenize cuts the text into words, with
 * punctuation marks and ideographs standing alone, and wordPiece then splits each word into the
 * longest pieces the vocabulary knows. encode runs both, frames the ids with cls_ and sep_ and
 * stops at the length limit. The constructor fills vocab_ and the special ids, which the encoding
 * methods only read.
 */
#include "analysis/WordPieceTokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/Files.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace {

bool isPunctuation(UChar32 c) {
  // These ASCII ranges also take in symbols such as $, + and ^, which Unicode does not class as
  // punctuation.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (u_charType(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool isIdeograph(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(const std::filesystem::path& vocabPath, bool lowercase) : lowercase_(lowercase) {
  std::optional<std::string> text = readWholeFile(vocabPath);
  if (!text) throw Error("cannot read vocabulary " + vocabPath.string());
  if (!isValidUTF8(*text)) throw Error("vocabulary is not UTF-8 text: " + vocabPath.string());
  vocab_.reserve(130000);
  std::string_view rest(*text);
  for (int32_t id = 0;; ++id) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines get no entry but still use up an id, so later ids match their line numbers. A
    // repeated token keeps its last id.
    if (!line.empty()) vocab_[std::string(line)] = id;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  auto idOf = [&](const char* token, int32_t fallback) {
    auto found = vocab_.find(token);
    return found == vocab_.end() ? fallback : found->second;
  };
  // The numbers apply only when the vocabulary lacks the token.
  unk_ = idOf("[UNK]", 100);
  cls_ = idOf("[CLS]", 101);
  sep_ = idOf("[SEP]", 102);
}

std::vector<std::string> WordPieceTokenizer::basicTokenize(std::string_view input) const {
  std::string lowered;
  if (lowercase_) {
    // lowered must outlive the loop, since input now points into it.
    lowered = lowercased(input);
    input = lowered;
  }
  std::vector<std::string> words;
  std::string word;
  auto endWord = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  const char* s = input.data();
  int32_t length = static_cast<int32_t>(input.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // an ill-formed sequence
    // Tested before the control characters below, so a tab or newline ends the word instead of
    // vanishing and joining its neighbours.
    if (u_isUWhiteSpace(c) || c == 0xFFFD || c == 0) {
      endWord();
    } else if (isPunctuation(c) || isIdeograph(c)) {
      endWord();
      words.emplace_back(s + start, i - start);
    } else if (u_charType(c) == U_CONTROL_CHAR) {
      // dropped, the word goes on
    } else {
      word.append(s + start, i - start);
    }
  }
  endWord();
  return words;
}

void WordPieceTokenizer::wordPiece(const std::string& word, std::vector<int32_t>& ids) const {
  std::vector<Character> chars = characters(word);
  if (chars.empty()) return;
  if (chars.size() > maxWordChars) {
    ids.push_back(unk_);
    return;
  }
  // Byte offset of each character boundary in the word.
  std::vector<size_t> offsets = {0};
  // A word of three one-byte characters and a two-byte one gives 0, 1, 2, 3, 5, so a cut never
  // falls inside a character.
  for (const Character& c : chars) offsets.push_back(offsets.back() + c.text.size());
  std::vector<int32_t> pieces;
  std::string run;
  for (size_t start = 0; start < chars.size();) {
    size_t end = chars.size();
    // Tries the longest rest first and shortens it one character at a time: with only play and
    // ##ing known, playing becomes those two.
    for (; end > start; --end) {
      run.assign(start > 0 ? "##" : "");
      run.append(word, offsets[start], offsets[end] - offsets[start]);
      auto piece = vocab_.find(run);
      if (piece != vocab_.end()) {
        pieces.push_back(piece->second);
        break;
      }
    }
    if (end == start) {
      // One unmatched stretch makes the whole word unknown; the pieces found so far are dropped.
      ids.push_back(unk_);
      return;
    }
    start = end;
  }
  ids.insert(ids.end(), pieces.begin(), pieces.end());
}

std::vector<int32_t> WordPieceTokenizer::encode(std::string_view text, int maxLength) const {
  std::vector<int32_t> ids = {cls_};
  std::vector<int32_t> pieces;
  for (const std::string& word : basicTokenize(text)) {
    pieces.clear();
    wordPiece(word, pieces);
    for (int32_t id : pieces) {
      // Keeps one place for sep_: with maxLength 8, at most 7 ids precede it. A word may be cut
      // between its pieces.
      if (static_cast<int64_t>(ids.size()) >= static_cast<int64_t>(maxLength) - 1) break;
      ids.push_back(id);
    }
    if (static_cast<int64_t>(ids.size()) >= static_cast<int64_t>(maxLength) - 1) break;
  }
  ids.push_back(sep_);
  return ids;
}

}  // namespace quorvin

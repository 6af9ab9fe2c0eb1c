/*
 * Reads the text in a picture and reduces it to a short list of distinct lowercase words joined by
 * single spaces. Recognised lines pass a confidence check on their first candidate, are joined,
 * and are then cut at characters that are neither letters nor numbers. Switched-off recognition
 * and a failed read both give an empty text, so callers cannot tell them from a picture without
 * words.
 */
#include "core/TextRecognition.h"

#include <exception>
#include <unordered_set>

#include "core/UnicodeText.h"

namespace quorvin {

std::string TextRecognition::text(const Image& image, const std::vector<std::string>& languages) {
  if (!enabled.load()) return {};
  try {
    return words(TextReader::read(image, languages, kMinTextHeight));
  } catch (const std::exception&) {
    return {};
  }
}

std::string TextRecognition::words(const std::vector<TextObservation>& observations) {
  std::vector<std::string> lines;
  for (const TextObservation& line : observations) {
    if (line.candidates.empty()) continue;
    const TextCandidate& best = line.candidates.front();
    if (best.confidence > kMinConfidence) lines.push_back(best.text);
  }
  std::string joined = joinedWords(lines);

  std::string result;
  std::unordered_set<std::string> seen;
  size_t kept = 0;
  std::string word;
  size_t length = 0;  // characters in `word`
  auto endWord = [&] {
    // The order of the tests matters: a word too short or past the limit is never recorded as
    // seen. Repeats are compared in canonical form, but the first spelling met is the one written,
    // so "Foto a FOTO 12" gives "foto 12".
    if (length >= 2 && kept < kMaxWords && seen.insert(canonical(word)).second) {
      if (kept++ > 0) result += ' ';
      result += word;
    }
    word.clear();
    length = 0;
  };
  for (const Character& c : characters(lowercased(joined))) {
    if (isLetterOrNumber(c)) {
      word += c.text;
      ++length;
    } else {
      endWord();
    }
  }
  // A word that runs to the end of the text has no separator to close it.
  endWord();
  return result;
}

}  // namespace quorvin

#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/Image.h"
#include "platform/TextReader.h"

namespace quorvin {

// Words read from pictures, reduced to a short list of distinct lower-case
// words for word search. Stateless apart from `enabled` (atomic); the text
// engine behind it keeps one engine per calling thread.
class TextRecognition {
 public:
  // When false, `text` returns the empty text without looking at the picture.
  static inline std::atomic<bool> enabled{true};

  static constexpr float kMinConfidence = 0.4f;   // lines at or below are dropped
  static constexpr double kMinTextHeight = 0.02;  // of the picture's height
  static constexpr size_t kMaxWords = 60;

  // The distinct words of the confident lines of the picture, lower-cased, in
  // reading order, at most 60, joined with single spaces. languages: BCP 47
  // tags such as "id-ID", "en-US". Never fails: any failure gives "".
  static std::string text(const Image& image, const std::vector<std::string>& languages);

  // The reduction of `text` over lines already read: the best candidate of
  // each line above kMinConfidence, lower-cased, cut into runs of letters and
  // numbers, words of at least 2 characters, first occurrences only (canonically
  // equivalent spellings count as one), at most kMaxWords.
  static std::string words(const std::vector<TextObservation>& observations);
};

}  // namespace quorvin

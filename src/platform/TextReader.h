#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

// One reading of a line of text, with the engine's confidence from 0 to 1.
struct TextCandidate {
  std::string text;
  float confidence = 0;
};

// One line of text found in a picture: its readings, best first, and its box in
// pixels of the picture that was passed in.
struct TextObservation {
  std::vector<TextCandidate> candidates;
  int x = 0, y = 0, width = 0, height = 0;
};

// The text engine could not be started or asked for (no supported language,
// missing language data).
class TextReaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads lines of text in pictures with an LSTM engine and automatic page
// segmentation. Each calling thread keeps its own engine, so any number of
// threads may read at once; no state is shared between them.
class TextReader {
 public:
  // Pictures whose longer side exceeds this are scaled down before reading.
  static constexpr int kMaxSide = 1600;

  // The lines of the picture in reading order, skipping lines without text and
  // lines whose box is lower than minTextHeight × the picture's height.
  // languages: BCP 47 tags ("id-ID", "en-US"); tags of unsupported languages
  // are left out. Throws TextReaderError when none is supported or the engine
  // cannot start.
  static std::vector<TextObservation> read(const Image& image, const std::vector<std::string>& languages,
                                           double minTextHeight);

  // The engine's language list for BCP 47 tags ("ind+eng" for id-ID, en-US),
  // in the given order without repeats; empty when none is supported.
  static std::string engineLanguages(const std::vector<std::string>& languages);
};

}  // namespace quorvin

/*
 * Reads the text lines of a picture and boils them down to distinct words; a failed read goes
 * through the same reduction as an empty list.
 */
#include "analysis/TextRecognition.h"

#include "platform/Failures.h"
#include "platform/UnicodeText.h"

namespace quorvin {

std::string TextRecognition::text(const Image& image, const std::vector<std::string>& languages) {
  if (!enabled.load()) return {};
  static FailureNote failures("pembacaan teks gagal");
  return words(readOrEmpty(failures, [&] { return TextReader::read(image, languages, kMinTextHeight); }));
}

std::string TextRecognition::words(const std::vector<TextObservation>& observations) {
  std::vector<std::string> lines;
  for (const TextObservation& line : observations) {
    if (line.candidates.empty()) continue;
    const TextCandidate& best = line.candidates.front();
    if (best.confidence > kMinConfidence) lines.push_back(best.text);
  }
  // Lines are joined before the reduction, so a word repeated on another line counts once and
  // kMaxWords covers the whole picture.
  return distinctWords(lowercased(joinedWords(lines)), kMaxWords, canonical);
}

}  // namespace quorvin

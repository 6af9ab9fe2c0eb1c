#include "analysis/TextRecognition.h"

#include <exception>

#include "platform/UnicodeText.h"
#include "platform/UnreadableFile.h"

namespace quorvin {

std::string TextRecognition::text(const Image& image, const std::vector<std::string>& languages) {
  if (!enabled.load()) return {};
  try {
    return words(TextReader::read(image, languages, kMinTextHeight));
  } catch (const UnreadableFileError&) {
    throw;  // the file itself is at fault: the caller records it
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
  return distinctWords(lowercased(joinedWords(lines)), kMaxWords, canonical);
}

}  // namespace quorvin

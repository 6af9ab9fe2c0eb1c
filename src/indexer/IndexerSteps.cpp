#include "indexer/IndexerSteps.h"

#include <charconv>

#include "analysis/Places.h"

namespace quorvin {

namespace indexer_steps {

PlaceText placeText(const std::optional<DeviceInfo::Position>& position) {
  if (!position) return {};
  char buffer[128];
  char* const end = buffer + sizeof buffer;
  auto put = [end](char* at, double value) -> char* {
    auto [ptr, ec] = std::to_chars(at, end, value, std::chars_format::fixed, 5);
    return ec == std::errc() ? ptr : nullptr;
  };
  char* at = put(buffer, position->lat);
  if (at == nullptr || at == end) return {};
  *at++ = ',';
  at = put(at, position->lon);
  if (at == nullptr) return {};
  return {std::string(buffer, at), Places::shared().name(position->lat, position->lon)};
}

const std::vector<std::string>& ocrLanguages() {
  static const std::vector<std::string> languages = {"id-ID", "en-US"};
  return languages;
}

std::string singleSpaced(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      if (!out.empty()) out += ' ';
      out.append(text, at, end - at);
    }
    at = end + 1;
  }
  return out;
}

}  // namespace indexer_steps

}  // namespace quorvin

#pragma once

// Small steps the per-file pipeline, the back-fill passes and remote imports share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/DeviceInfo.h"

namespace quorvin::indexer_steps {

// An item's stored position and place name: "%.5f,%.5f" (latitude first,
// whatever the locale) and the gazetteer's name of it; two empty texts
// without a position.
struct PlaceText {
  std::string gps;
  std::string place;
};
PlaceText placeText(const std::optional<DeviceInfo::Position>& position);

// How many of a video's sampled frames are kept as its preview frames.
inline constexpr int64_t kPreviewFrames = 4;

// The languages text is read in, Indonesian first.
const std::vector<std::string>& ocrLanguages();

// The words of a recognised text with single spaces between them and none around.
std::string singleSpaced(const std::string& text);

}  // namespace quorvin::indexer_steps

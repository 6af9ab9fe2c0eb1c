#pragma once

// Small steps the indexer's back-fill passes and remote imports share.
#include <optional>
#include <string>

#include "core/DeviceInfo.h"

namespace quorvin::indexer_steps {

// An item's stored position and place name: "%.5f,%.5f" (latitude first,
// whatever the locale) and the gazetteer's name of it; two empty texts
// without a position.
struct PlaceText {
  std::string gps;
  std::string place;
};
PlaceText placeText(const std::optional<DeviceInfo::Position>& position);

}  // namespace quorvin::indexer_steps

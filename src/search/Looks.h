#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin {

// Whether an item's pictures look like photographs or camera footage (real)
// or like made graphics and screenshots (asset). Raw values "real", "asset".
enum class Look { real, asset };

// The case whose raw value equals the text exactly, else absent.
std::optional<Look> lookFromRawValue(std::string_view raw);
std::string rawValue(Look look);

// The English prompt groups the looks are scored against, in group order:
// photographs, graphics, screenshots.
const std::vector<std::vector<std::string>>& lookDescriptions();

// The margin of a QUORVIN_LOOK_MARGIN text: the whole text as a C-locale
// number; 0 when absent, not a number in full (leading blanks or trailing
// characters included), or not a finite float.
float assetMarginSetting(const char* value);

// asset when there are exactly three scores (photo, graphic, screenshot) and
// the better of the last two beats the first by more than the margin;
// otherwise real.
Look lookOf(const std::vector<float>& scores, float margin);

}  // namespace quorvin

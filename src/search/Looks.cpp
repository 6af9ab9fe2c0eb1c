// Looks: photographs against graphics and screenshots, the prompt groups
// they are scored against and the rule that tells them apart.
#include "search/Looks.h"

#include <algorithm>

#include "platform/PlainText.h"

namespace quorvin {

std::optional<Look> lookFromRawValue(std::string_view raw) {
  if (raw == "real") return Look::real;
  if (raw == "asset") return Look::asset;
  return std::nullopt;
}

// The inverse of lookFromRawValue; a new look needs its text in both.
std::string rawValue(Look look) { return look == Look::real ? "real" : "asset"; }

// The order of the groups is a contract with lookOf, which reads score 0 as photographs and scores
// 1 and 2 as graphics and screenshots. With a fourth group and its score, lookOf would answer real
// for everything. The list is built once and the reference stays valid.
const std::vector<std::vector<std::string>>& lookDescriptions() {
  static const std::vector<std::vector<std::string>> groups = {
      {"a photo", "a photograph of people", "a candid photo taken with a phone", "a photo of a place",
       "a landscape photograph", "a portrait photo of a person", "a photo of food", "a photo of a room",
       "a video frame of people talking", "a photo of a street", "a selfie", "a close-up photo of hands",
       "a product photo", "a photo of an object on a table", "a photo of a sign on a wall", "a photo of a desk"},
      {"a graphic design",
       "an illustration",
       "a digital drawing",
       "a cartoon",
       "a logo",
       "a poster with text",
       "a flyer design",
       "a vector illustration",
       "a 3d render",
       "an icon",
       "a banner advertisement",
       "a social media post design with text",
       "a template design",
       "an emoji",
       "a cartoon character sticker",
       "clip art",
       "a flat graphic on a plain background",
       "a light leak overlay on a black background",
       "a lens flare effect on black",
       "a film burn transition effect",
       "abstract light effects"},
      {"a screenshot of a phone screen", "a screenshot of an app", "a screenshot of a website",
       "a screenshot of a chat conversation", "a screenshot of a computer screen",
       "a screen recording of a user interface"},
  };
  return groups;
}

// With the fallback of 0, any lead over the photo score is enough for asset, while a tie stays
// real.
float assetMarginSetting(const char* value) {
  if (value == nullptr) return 0.0f;
  return parseFiniteFloat(value).value_or(0.0f);
}

// Scores of 0.20, 0.26 and 0.23 give a lead of 0.06: asset at a margin of 0.05, real at 0.10.
Look lookOf(const std::vector<float>& scores, float margin) {
  if (scores.size() != 3) return Look::real;
  return std::max(scores[1], scores[2]) - scores[0] > margin ? Look::asset : Look::real;
}

}  // namespace quorvin

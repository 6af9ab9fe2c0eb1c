// Looks: photographs against graphics and screenshots, scored from the index
// against three groups of text prompts.
#include "search/Looks.h"

#include <algorithm>
#include <cstdlib>

#include "platform/PlainText.h"
#include "search/Engine.h"

namespace quorvin {

std::optional<Look> lookFromRawValue(std::string_view raw) {
  if (raw == "real") return Look::real;
  if (raw == "asset") return Look::asset;
  return std::nullopt;
}

std::string rawValue(Look look) { return look == Look::real ? "real" : "asset"; }

const std::vector<std::vector<std::string>>& lookDescriptions() {
  static const std::vector<std::vector<std::string>> groups = {
      {"a photo", "a photograph of people", "a candid photo taken with a phone", "a photo of a place",
       "a landscape photograph", "a portrait photo of a person", "a photo of food", "a photo of a room",
       "a video frame of people talking", "a photo of a street", "a selfie", "a close-up photo of hands",
       "a product photo", "a photo of an object on a table", "a photo of a sign on a wall", "a photo of a desk"},
      {"a graphic design", "an illustration", "a digital drawing", "a cartoon", "a logo", "a poster with text",
       "a flyer design", "a vector illustration", "a 3d render", "an icon", "a banner advertisement",
       "a social media post design with text", "a template design", "an emoji", "a cartoon character sticker",
       "clip art", "a flat graphic on a plain background", "a light leak overlay on a black background",
       "a lens flare effect on black", "a film burn transition effect", "abstract light effects"},
      {"a screenshot of a phone screen", "a screenshot of an app", "a screenshot of a website",
       "a screenshot of a chat conversation", "a screenshot of a computer screen",
       "a screen recording of a user interface"},
  };
  return groups;
}

float assetMarginSetting(const char* value) {
  if (value == nullptr) return 0.0f;
  std::optional<double> parsed = parseDecimal(value);
  return parsed ? static_cast<float>(*parsed) : 0.0f;
}

Look lookOf(const std::vector<float>& scores, float margin) {
  if (scores.size() != 3) return Look::real;
  return std::max(scores[1], scores[2]) - scores[0] > margin ? Look::asset : Look::real;
}

float Engine::assetMargin() {
  static const float margin = assetMarginSetting(std::getenv("QUORVIN_LOOK_MARGIN"));
  return margin;
}

Engine::Look Engine::look(const std::vector<float>& scores) { return lookOf(scores, assetMargin()); }

const Engine::LookCache* Engine::filledLookCache() {
  // The count is read before the scores: a row appended meanwhile makes the
  // next call compute them again.
  const int64_t count = index_->count();
  if (lookCache_ && lookCache_->count == count) return &*lookCache_;
  if (!lookPrompts_) {
    std::vector<SearchIndex::Vectors> prompts;
    try {
      for (const auto& group : lookDescriptions()) {
        SearchIndex::Vectors vectors;
        for (const auto& prompt : group) vectors.push_back(textEncoder_->embed(prompt, false));
        prompts.push_back(std::move(vectors));
      }
    } catch (const std::exception&) {
      return nullptr;
    }
    lookPrompts_ = std::move(prompts);
  }
  LookCache fresh{count, index_->groupScores(*lookPrompts_), {}};
  fresh.looks.reserve(fresh.scores.size());
  for (const auto& [id, scores] : fresh.scores) fresh.looks.emplace(id, look(scores));
  lookCache_ = std::move(fresh);
  return &*lookCache_;
}

std::unordered_map<int64_t, std::vector<float>> Engine::lookScores() {
  std::lock_guard<std::mutex> lock(lookLock_);
  const LookCache* cache = filledLookCache();
  return cache ? cache->scores : std::unordered_map<int64_t, std::vector<float>>();
}

std::unordered_map<int64_t, Engine::Look> Engine::looks() {
  std::lock_guard<std::mutex> lock(lookLock_);
  const LookCache* cache = filledLookCache();
  return cache ? cache->looks : std::unordered_map<int64_t, Look>();
}

std::unordered_map<int64_t, Engine::Look> Engine::looks(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::lock_guard<std::mutex> lock(lookLock_);
  const LookCache* cache = filledLookCache();
  std::unordered_map<int64_t, Look> byItem;
  if (!cache) return byItem;
  for (int64_t id : ids) {
    if (auto found = cache->looks.find(id); found != cache->looks.end()) byItem.emplace(id, found->second);
  }
  return byItem;
}

std::unordered_set<int64_t> Engine::itemIDs(Look wanted) {
  std::lock_guard<std::mutex> lock(lookLock_);
  std::unordered_set<int64_t> ids;
  const LookCache* cache = filledLookCache();
  if (!cache) return ids;
  for (const auto& [id, look] : cache->looks) {
    if (look == wanted) ids.insert(id);
  }
  return ids;
}

}  // namespace quorvin

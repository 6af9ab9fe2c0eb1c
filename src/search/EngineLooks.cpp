// The engine's looks: every item's scores against the look prompt groups,
// computed from the index and cached while its row count stays the same.
#include "search/EngineLooks.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "analysis/Encoders.h"
#include "platform/Log.h"
#include "search/Looks.h"

namespace quorvin {

float Engine::Looks::assetMargin() {
  static const float margin = assetMarginSetting(std::getenv("QUORVIN_LOOK_MARGIN"));
  return margin;
}

Engine::Look Engine::Looks::look(const std::vector<float>& scores) { return lookOf(scores, assetMargin()); }

const Engine::LookCache* Engine::Looks::filledLookCache() {
  // The count is read before the scores: a row appended meanwhile makes the
  // next call compute them again.
  const int64_t count = engine_.index_->count();
  if (engine_.lookCache_ && engine_.lookCache_->count == count) return &*engine_.lookCache_;
  if (!engine_.lookPrompts_) {
    std::vector<SearchIndex::Vectors> prompts;
    try {
      for (const auto& group : lookDescriptions()) {
        SearchIndex::Vectors vectors;
        for (const auto& prompt : group) vectors.push_back(engine_.textEncoder_->embed(prompt, false));
        prompts.push_back(std::move(vectors));
      }
    } catch (const std::exception& e) {
      // Searched without the look filter until an embedding succeeds; told once.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) log(std::string("pola tampilan tidak bisa dibuat: ") + e.what());
      return nullptr;
    }
    engine_.lookPrompts_ = std::move(prompts);
  }
  LookCache fresh{count, engine_.index_->groupScores(*engine_.lookPrompts_), {}};
  fresh.looks.reserve(fresh.scores.size());
  for (const auto& [id, scores] : fresh.scores) fresh.looks.emplace(id, look(scores));
  engine_.lookCache_ = std::move(fresh);
  return &*engine_.lookCache_;
}

std::unordered_map<int64_t, std::vector<float>> Engine::Looks::lookScores() {
  MutexLock lock(engine_.lookLock_);
  const LookCache* cache = filledLookCache();
  return cache ? cache->scores : std::unordered_map<int64_t, std::vector<float>>();
}

std::unordered_map<int64_t, Engine::Look> Engine::Looks::looks() {
  MutexLock lock(engine_.lookLock_);
  const LookCache* cache = filledLookCache();
  return cache ? cache->looks : std::unordered_map<int64_t, Look>();
}

std::unordered_map<int64_t, Engine::Look> Engine::Looks::looks(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  MutexLock lock(engine_.lookLock_);
  const LookCache* cache = filledLookCache();
  std::unordered_map<int64_t, Look> byItem;
  if (!cache) return byItem;
  for (int64_t id : ids) {
    if (auto found = cache->looks.find(id); found != cache->looks.end()) byItem.emplace(id, found->second);
  }
  return byItem;
}

void Engine::Looks::prepare() {
  MutexLock lock(engine_.lookLock_);
  filledLookCache();
}

std::unordered_set<int64_t> Engine::Looks::itemIDs(Look wanted) {
  MutexLock lock(engine_.lookLock_);
  std::unordered_set<int64_t> ids;
  const LookCache* cache = filledLookCache();
  if (!cache) return ids;
  for (const auto& [id, look] : cache->looks) {
    if (look == wanted) ids.insert(id);
  }
  return ids;
}

}  // namespace quorvin

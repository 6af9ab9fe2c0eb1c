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

// Sorts items into looks by scoring them against embedded prompt groups. The prompts are embedded
// on first use and kept; fillLookCache then scores the whole index and stores scores and looks
// together with the row count they belong to. The whole-index queries go through that cache, while
// the lookup by ids uses it only when current and otherwise scores just those ids. When the
// prompts cannot be embedded, the results are empty.
float Engine::Looks::assetMargin() {
  static const float margin = assetMarginSetting(std::getenv("QUORVIN_LOOK_MARGIN"));
  return margin;
}

Engine::Look Engine::Looks::look(const std::vector<float>& scores) { return lookOf(scores, assetMargin()); }

// Both callers hold lookLock_, which guards the lazy fill. The result is null on failure;
// otherwise the pointer is used after the lock is released, which relies on the prompts not being
// replaced once set.
const std::vector<SearchIndex::Vectors>* Engine::Looks::prompts() {
  if (!engine_.lookPrompts_) {
    // Built locally, so an embedding that fails halfway leaves no partial groups behind and the
    // next call starts over.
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
  return &*engine_.lookPrompts_;
}

bool Engine::Looks::fillLookCache() {
  // Held for the whole pass, so a second caller waits and then finds the cache filled instead of
  // scoring the index again. It is taken before lookLock_.
  MutexLock pass(passLock_);
  const std::vector<SearchIndex::Vectors>* groups = nullptr;
  // The count is read before the scores: a row appended meanwhile makes the
  // next call compute them again.
  int64_t count = 0;
  {
    MutexLock lock(engine_.lookLock_);
    count = engine_.index_->count();
    if (engine_.lookCache_ && engine_.lookCache_->count == count) return true;
    groups = prompts();
    if (!groups) return false;
  }
  // Scored without lookLock_, so looks by ids need not wait for a full pass.
  LookCache fresh{count, engine_.index_->groupScores(*groups), {}};
  fresh.looks.reserve(fresh.scores.size());
  for (const auto& [id, scores] : fresh.scores) fresh.looks.emplace(id, look(scores));
  MutexLock lock(engine_.lookLock_);
  engine_.lookCache_ = std::move(fresh);
  return true;
}

std::unordered_map<int64_t, std::vector<float>> Engine::Looks::lookScores() {
  if (!fillLookCache()) return {};
  MutexLock lock(engine_.lookLock_);
  return engine_.lookCache_->scores;
}

std::unordered_map<int64_t, Engine::Look> Engine::Looks::looks() {
  if (!fillLookCache()) return {};
  MutexLock lock(engine_.lookLock_);
  return engine_.lookCache_->looks;
}

// Neither waits for a running pass nor fills the cache. Ids without scores are left out of the
// result.
std::unordered_map<int64_t, Engine::Look> Engine::Looks::looks(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::unordered_map<int64_t, Look> byItem;
  const std::vector<SearchIndex::Vectors>* groups = nullptr;
  {
    MutexLock lock(engine_.lookLock_);
    const LookCache* cache = engine_.lookCache_ ? &*engine_.lookCache_ : nullptr;
    // A differing row count means the cache may lack new items, so it is bypassed.
    if (cache && cache->count == engine_.index_->count()) {
      for (int64_t id : ids) {
        if (auto found = cache->looks.find(id); found != cache->looks.end()) byItem.emplace(id, found->second);
      }
      return byItem;
    }
    groups = prompts();
    if (!groups) return byItem;
  }
  for (const auto& [id, scores] : engine_.index_->groupScores(*groups, ids)) byItem.emplace(id, look(scores));
  return byItem;
}

void Engine::Looks::prepare() { fillLookCache(); }

std::unordered_set<int64_t> Engine::Looks::itemIDs(Look wanted) {
  std::unordered_set<int64_t> ids;
  if (!fillLookCache()) return ids;
  MutexLock lock(engine_.lookLock_);
  for (const auto& [id, look] : engine_.lookCache_->looks) {
    if (look == wanted) ids.insert(id);
  }
  return ids;
}

}  // namespace quorvin

#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/Engine.h"

namespace quorvin {

// The engine's looks: every item's scores against the look prompt groups,
// computed from the index and cached while its row count stays the same. A
// view of its engine, reached as engine.looks(); any thread.
// Lock: the engine's lookLock_ guards lookCache_ and lookPrompts_ (taken before the index's lock).
class Engine::Looks : Part {
 public:
  using Part::Part;

  // QUORVIN_LOOK_MARGIN, read once per process.
  static float assetMargin();
  // lookOf(scores, assetMargin()).
  static Look look(const std::vector<float>& scores);
  // Per item in the index: its photo, graphic and screenshot scores. Empty
  // while the look prompts cannot be embedded.
  std::unordered_map<int64_t, std::vector<float>> lookScores();
  std::unordered_map<int64_t, Look> looks();
  // The looks of those ids only; none for no ids.
  std::unordered_map<int64_t, Look> looks(const std::vector<int64_t>& ids);
  // The items of that look; items without frames have none.
  std::unordered_set<int64_t> itemIDs(Look look);
  // Fills the cache now, ahead of the first answer that lists looks.
  void prepare();

 private:
  // The look cache, filled anew when the index's row count has changed;
  // null while the look prompts cannot be embedded.
  const LookCache* filledLookCache() QUORVIN_REQUIRES(engine_.lookLock_);
};

}  // namespace quorvin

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
// Lock: passLock_ lets one pass over every row run at a time (taken before
// the engine's lookLock_); lookLock_ guards lookCache_ and lookPrompts_ and is
// held around them only, never over a pass of the index.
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
  // The looks of those ids only; none for no ids. Taken from the cache when
  // it is filled for the index's row count, else from the items' own rows
  // (the same looks a pass over every row gives them), so that it never
  // waits for such a pass.
  std::unordered_map<int64_t, Look> looks(const std::vector<int64_t>& ids);
  // The items of that look; items without frames have none.
  std::unordered_set<int64_t> itemIDs(Look look);
  // Embeds the prompts and fills the cache now, ahead of the calls that
  // need every item's look.
  void prepare();

 private:
  // The look prompts, embedded by the first call that succeeds; null while
  // they cannot be. Once made they never change, so they are read without
  // the lock.
  const std::vector<SearchIndex::Vectors>* prompts() QUORVIN_REQUIRES(engine_.lookLock_);
  // Fills the cache anew when the index's row count has changed since it
  // was filled; false while the look prompts cannot be embedded.
  bool fillLookCache() QUORVIN_EXCLUDES(engine_.lookLock_, passLock_);

  Mutex passLock_;
};

}  // namespace quorvin

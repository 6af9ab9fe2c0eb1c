#pragma once

#include <cstdint>
#include <vector>

#include "catalog/CatalogRecords.h"

namespace quorvin {

// Where the indexer keeps the frames of the items it writes searchable: the
// search engine's vector index, which implements this.
// Lock: the implementation's own; the indexer calls it from its workers.
class FrameIndex {
 public:
  virtual ~FrameIndex() = default;
  // Adds one row per frame under itemID.
  virtual void append(int64_t itemID, const std::vector<CatalogRecords::Frame>& frames) = 0;
  // Drops every row of the item.
  virtual void remove(int64_t itemID) = 0;
};

}  // namespace quorvin

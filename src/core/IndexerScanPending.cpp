// Placeholders until the scan, the pending paths and the folder preview are in.
#include <stdexcept>

#include "core/Indexer.h"

namespace quorvin {

void Indexer::scan(const std::filesystem::path&) {}
void Indexer::ingest(const std::vector<std::filesystem::path>&) {}
bool Indexer::isExcluded(const std::filesystem::path& path) const { return isExcludedPath(path); }
Indexer::Preview Indexer::preview(const std::filesystem::path&) { return {}; }

}  // namespace quorvin

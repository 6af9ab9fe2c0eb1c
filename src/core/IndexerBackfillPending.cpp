// Placeholders until the back-fill passes and remote items are in.
#include <stdexcept>

#include "core/Indexer.h"

namespace quorvin {

// The empty bodies ignore the resolver and return at once, so a caller sees a pass that ended
// normally with nothing changed.
void Indexer::backfillHashes(Resolve) {}
void Indexer::backfillDurations(Resolve) {}
void Indexer::backfillDevices(Resolve) {}
void Indexer::backfillPlaces(Resolve) {}
void Indexer::backfillPreviewFrames(Resolve) {}
void Indexer::transcribePending(Resolve) {}
int64_t Indexer::indexRemote(const std::string&, const std::string&, const std::string&, Catalog::Kind, double,
                             int64_t, double, const std::optional<Image>&, std::optional<double>,
                             std::optional<double>) {
  // Thrown before an argument is looked at, so a refused import leaves no catalog row or thumbnail
  // behind.
  throw std::runtime_error("remote import not available");
}

}  // namespace quorvin

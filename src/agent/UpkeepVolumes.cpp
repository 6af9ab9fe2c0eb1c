// The upkeep's callbacks: catalog changes, mounted and unmounted volumes.
#include <string>

#include "agent/Upkeep.h"
#include "http/AgentState.h"
#include "indexer/Indexer.h"
#include "platform/Log.h"
#include "search/Engine.h"
#include "search/EngineVolumes.h"

namespace quorvin {

void catalogChanged(AgentState& state) {
  state.version.fetch_add(1);
  // Off the loop, and once for a whole batch of changes.
  state.engine->volumes().refreshVolumesSoon();
}

void volumeMounted(AgentState& state, const VolumeInfo& volume, bool removable) {
  if (removable) log("mounted " + volume.name() + (state.autoScanDisks() ? "" : " (auto-scan off)"));
  if (removable && state.autoScanDisks()) {
    state.engine->volumes().watch(volume.mountPath());
  } else {
    state.engine->volumes().refreshVolumes();
  }
  pruneMissingSoon(state, kMountPruneDelay);
  state.loop.postAfter(loopDelay(kMountPreviewDelay),
                       [&state] { state.engine->indexer().backfillPreviewFrames(fileResolver(state)); });
}

void volumeUnmounted(AgentState& state, const std::filesystem::path& mountPath, bool removable) {
  if (removable) log("unmounted " + mountPath.string());
  state.engine->volumes().markOffline(mountPath);
}

}  // namespace quorvin

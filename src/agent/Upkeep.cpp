// The upkeep's entry points. Only the catalog-change callback does anything.
#include "agent/Upkeep.h"

#include "http/AgentState.h"

namespace quorvin {

void scheduleEncoderBench(AgentState&, double) {}

void pruneMissingSoon(AgentState&, double) {}

void installPruneTimer(AgentState&) {}

void installScanStatsTimer(AgentState&) {}

void installBackupTimer(AgentState&) {}

void installIdleTimer(AgentState&) {}

void scheduleEarlyBackup(AgentState&) {}

void catalogChanged(AgentState& state) {
  state.version.fetch_add(1);
  state.loop.post([&state] { state.engine->refreshVolumes(); });
}

void volumeMounted(AgentState&, const VolumeInfo&) {}

void volumeUnmounted(AgentState&, const std::filesystem::path&) {}

}  // namespace quorvin

#pragma once

// The background upkeep that the start-up installs: timers, delayed jobs,
// the catalog-change and volume callbacks and the encoder benchmark. Every
// function here is called on the main loop, except catalogChanged (the
// indexer's worker threads).

#include <filesystem>

#include "http/AgentState.h"
#include "indexer/VolumeInfo.h"

namespace quorvin {

// Does nothing yet.
void scheduleEncoderBench(AgentState& state, double seconds);

// Does nothing yet.
void pruneMissingSoon(AgentState& state, double seconds);
// Does nothing yet.
void installPruneTimer(AgentState& state);
// Does nothing yet.
void installScanStatsTimer(AgentState& state);
// Does nothing yet.
void installBackupTimer(AgentState& state);
// Does nothing yet.
void installIdleTimer(AgentState& state);
// Does nothing yet.
void scheduleEarlyBackup(AgentState& state);

// The indexer changed the catalog (on its worker thread): one more change
// for "version", and the volume list follows on the main loop.
void catalogChanged(AgentState& state);

// Does nothing yet.
void volumeMounted(AgentState& state, const VolumeInfo& volume);
// Does nothing yet.
void volumeUnmounted(AgentState& state, const std::filesystem::path& mountPath);

}  // namespace quorvin

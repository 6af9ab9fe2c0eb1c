#pragma once

// The background upkeep that the start-up installs: timers, delayed jobs,
// the catalog-change and volume callbacks and the encoder benchmark. Every function here is called on the main loop, except
// catalogChanged (the indexer's worker threads).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "http/AgentState.h"
#include "indexer/VolumeInfo.h"

namespace quorvin {


// Will queue the check that measures the image-encoder accelerators
// `seconds` from now, unless "encoder-bench.json" exists by then (the file is
// to be written whole, with writeFileAtomically).
void scheduleEncoderBench(AgentState& state, double seconds);

// Will queue the prune of vanished files on a utility-priority worker,
// `seconds` from now.
void pruneMissingSoon(AgentState& state, double seconds);
// Will prune vanished files every hour.
void installPruneTimer(AgentState& state);
// Will turn each finished scan into usage counters every 30 s, then back-fill
// preview frames and save the statistics.
void installScanStatsTimer(AgentState& state);
// Will back up the catalog every hour when the backup is older than a day
// and no scan runs.
void installBackupTimer(AgentState& state);
// Will release idle models, transcribe pending videos and watch the parent
// process every 30 s.
void installIdleTimer(AgentState& state);
// Will make the first backup 120 s after start.
void scheduleEarlyBackup(AgentState& state);

// The indexer changed the catalog (on its worker thread): one more change
// for "version", and the volume list follows on the main loop.
void catalogChanged(AgentState& state);

// Will log the mount and list, scan and prune the new volume.
void volumeMounted(AgentState& state, const VolumeInfo& volume);
// Will log the unmount and mark the volume offline.
void volumeUnmounted(AgentState& state, const std::filesystem::path& mountPath);

}  // namespace quorvin

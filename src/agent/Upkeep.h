#pragma once

// The background upkeep that the start-up installs: timers, delayed jobs,
// the catalog-change and volume callbacks, the encoder benchmark and the
// usage statistics. Every function here is called on the main loop, except
// catalogChanged (the indexer's worker threads).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/VolumeInfo.h"

namespace quorvin {

struct AgentState;

// Opt-in per-day usage counters kept in "stats.json".
// Lock: none yet; it keeps nothing until the statistics are counted.
class UsageStats {
 public:
  UsageStats(std::filesystem::path url, std::optional<bool> consent, bool includeQueries)
      : url_(std::move(url)), consent_(consent), includeQueries_(includeQueries) {}

  const std::filesystem::path& url() const { return url_; }
  std::optional<bool> consent() const { return consent_; }
  bool includeQueries() const { return includeQueries_; }

  // Will add n to today's count of the event once the user has consented.
  void note(const std::string& event, int64_t n);

 private:
  std::filesystem::path url_;
  std::optional<bool> consent_;
  bool includeQueries_;
};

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

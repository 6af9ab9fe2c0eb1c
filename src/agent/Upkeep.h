#pragma once

// The background upkeep that the start-up installs: timers, delayed jobs and
// the catalog-change and volume callbacks. Every function here is called on
// the main loop, except catalogChanged (the indexer's worker threads) and
// the prune and backup jobs (their queues).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "catalog/Catalog.h"
#include "http/AgentState.h"
#include "indexer/VolumeInfo.h"
#include "platform/EventLoop.h"

namespace quorvin {

// Seconds as the event loop's durations.
EventLoop::Clock::duration loopDelay(double seconds);

// Delays and periods, in seconds.
inline constexpr double kEarlyPruneDelay = 5;
inline constexpr double kMountPruneDelay = 3;
inline constexpr double kMountPreviewDelay = 15;
inline constexpr double kEarlyBackupDelay = 120;
inline constexpr double kHourly = 3600;
inline constexpr double kTickPeriod = 30;
// A copy older than this is renewed.
inline constexpr double kBackupMaxAge = 86400;
// Idle seconds after which the models are released.
inline constexpr double kImageIdleRelease = 90;
inline constexpr double kTextIdleRelease = 300;

// The upkeep's two queues, which the jobs below need: utility and background.
void makeUpkeepQueues(AgentState& state);

// Queues the prune job on the utility queue `seconds` from now (0: as soon
// as the queue takes it).
void pruneMissingSoon(AgentState& state, double seconds);
// The prune job: vanished files go to the trash; when any went, the line
// and, on the main loop, the volume list and one more change for "version".
void pruneJob(AgentState& state);
// Every hour, pruneMissingSoon(0).
void installPruneTimer(AgentState& state);

// Whether a copy `age` seconds old is renewed: none yet, older than a day,
// or dated after now (the clock was set back since).
bool backupIsDue(std::optional<double> age);
// Unless a scan runs, queues the backup job on the background queue when
// the copy is due. True when it queued it.
bool backupCatalogIfStale(AgentState& state);
// The backup job: the catalog copied to "catalog-backup.sqlite", and a line
// saying how that went.
void backupJob(Catalog& catalog);
// Every hour, backupCatalogIfStale.
void installBackupTimer(AgentState& state);
// backupCatalogIfStale, 120 s from now.
void scheduleEarlyBackup(AgentState& state);

// The usage counters of one scan that the ticks saw run and end.
struct ScanStats {
  int64_t files = 0;
  int64_t minutes = 0;
  bool operator==(const ScanStats&) const = default;
};
// The scan-statistics tick at `now`: a running scan's start noted, an ended
// one counted (then the preview back-fill), the statistics saved when they
// changed. Returns what it counted.
std::optional<ScanStats> scanStatsTick(AgentState& state, std::chrono::steady_clock::time_point now);
// Every 30 s, scanStatsTick.
void installScanStatsTimer(AgentState& state);

// Whether the parent process is watched and gone.
bool parentGone(const AgentState& state);
// The idle tick: idle models released, pending videos transcribed, and the
// process ended with status 0 once the parent is gone.
void idleTick(AgentState& state);
// Every 30 s, idleTick.
void installIdleTimer(AgentState& state);

// The indexer changed the catalog (on its worker thread): one more change
// for "version", and the volume list follows on the main loop.
void catalogChanged(AgentState& state);

// A volume was mounted: listed, or, when it is a removable disk and disks are
// auto-scanned, scanned and watched; pruned 3 s later and its preview frames
// made 15 s later. Only a removable disk's mount is logged.
void volumeMounted(AgentState& state, const VolumeInfo& volume, bool removable = true);
// A volume was unmounted: it goes offline, its items stay; only a removable
// disk's unmount is logged.
void volumeUnmounted(AgentState& state, const std::filesystem::path& mountPath, bool removable = true);

}  // namespace quorvin

// The upkeep's timers and jobs: prunes, backups, scan statistics, idle
// models and the parent watch.
#include "agent/Upkeep.h"

#include <exception>
#include <string>

#include "agent/Startup.h"
#include "http/AgentState.h"
#include "http/Router.h"
#include "http/UsageStats.h"
#include "indexer/Indexer.h"
#include "platform/Log.h"
#include "platform/ProcessWatch.h"
#include "platform/ThreadPriority.h"
#include "platform/WorkQueue.h"
#include "search/Engine.h"
#include "search/EngineTrash.h"
#include "search/EngineVolumes.h"

namespace quorvin {

using Clock = std::chrono::steady_clock;

// The cast truncates to the clock's tick, so fractions of a second survive down to that.
EventLoop::Clock::duration loopDelay(double seconds) {
  return std::chrono::duration_cast<EventLoop::Clock::duration>(std::chrono::duration<double>(seconds));
}

// Must run before a timer or job is installed: the jobs use both queue pointers without a null
// check.
void makeUpkeepQueues(AgentState& state) {
  // Prunes may overlap one another and the encoder measurement; backups run
  // one at a time.
  state.utilityWork = std::make_unique<WorkQueue>("quorvin.utility", 4, ThreadPriority::utility);
  state.backgroundWork = std::make_unique<WorkQueue>("quorvin.background", 1, ThreadPriority::background);
}

// ---- prune

void pruneMissingSoon(AgentState& state, double seconds) {
  // The queue pointer is read when this runs, not when it is built; even the undelayed path leaves
  // the pruning to the utility queue.
  auto queued = [&state] { state.utilityWork->post([&state] { pruneJob(state); }); };
  if (seconds <= 0) {
    queued();
  } else {
    state.loop.postAfter(loopDelay(seconds), queued);
  }
}

void pruneJob(AgentState& state) {
  const Engine::Trash::PruneCounts counts = state.engine->trash().pruneMissing();
  // With nothing removed, the version stays as it is and no line is logged.
  if (counts.removed <= 0) return;
  log(std::to_string(counts.removed) + " file yang sudah dihapus dibuang dari katalog (dicek " +
      std::to_string(counts.checked) + ")");
  // Already off the loop.
  state.engine->volumes().refreshVolumes();
  // Atomic, because overlapping prunes and the indexer's threads may add to it at once.
  state.version.fetch_add(1);
}

void installPruneTimer(AgentState& state) {
  state.loop.every(loopDelay(kHourly), [&state] { pruneMissingSoon(state, 0); });
}

// ---- backup

bool backupIsDue(std::optional<double> age) { return !age || *age > kBackupMaxAge || *age < 0; }

bool backupCatalogIfStale(AgentState& state) {
  if (state.engine->indexer().isScanning()) return false;
  // With no copy, or one aged 86401 or -5, the backup goes ahead; at exactly 86400 it does not.
  if (!backupIsDue(state.engine->catalog().backupAge())) return false;
  // The job holds its own reference to the engine, so the catalog it copies outlives the wait in
  // the queue.
  state.backgroundWork->post([engine = state.engine] { backupJob(engine->catalog()); });
  return true;
}

void backupJob(Catalog& catalog) {
  // A failed copy ends in a log line here, so the exception never reaches the queue.
  try {
    catalog.backup();
    log("salinan katalog diperbarui");
  } catch (const std::exception& e) {
    log("salinan katalog gagal: " + describe(e));
  }
}

void installBackupTimer(AgentState& state) {
  state.loop.every(loopDelay(kHourly), [&state] { backupCatalogIfStale(state); });
}

// Runs once; if a scan is under way at that moment, the hourly timer has to pick the backup up.
void scheduleEarlyBackup(AgentState& state) {
  state.loop.postAfter(loopDelay(kEarlyBackupDelay), [&state] { backupCatalogIfStale(state); });
}

// ---- scan statistics

std::optional<ScanStats> scanStatsTick(AgentState& state, Clock::time_point now) {
  Indexer& indexer = state.engine->indexer();
  const Indexer::Progress progress = indexer.progress();
  std::optional<ScanStats> counted;
  if (progress.scanning) {
    // The start is the first tick that saw the scan, not its true beginning; a scan that fits
    // between two ticks is never counted.
    if (!state.statsScanStart()) state.statsScanStart() = now;
  } else if (state.statsScanStart()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *state.statsScanStart()).count();
    // Cleared so that the next tick does not count the same scan again.
    state.statsScanStart().reset();
    // Whole minutes, rounded down but at least 1: 150 s gives 2, 40 s gives 1.
    counted = ScanStats{progress.done, std::max<int64_t>(seconds / 60, 1)};
    state.stats()->note("scan.done", 1);
    state.stats()->note("scan.files", counted->files);
    state.stats()->note("scan.minutes", counted->minutes);
    indexer.backfillPreviewFrames(fileResolver(state));
  }
  // Outside the branches, so counters noted elsewhere are saved even when no scan ran.
  state.stats()->saveIfNeeded();
  return counted;
}

void installScanStatsTimer(AgentState& state) {
  state.loop.every(loopDelay(kTickPeriod), [&state] { scanStatsTick(state, Clock::now()); });
}

// ---- idle models and the parent

bool parentGone(const AgentState& state) {
  return state.parentPID > 0 && state.parentWatch() && !state.parentWatch()->isAlive();
}

void idleTick(AgentState& state) {
  state.engine->releaseIdleModels(kImageIdleRelease, kTextIdleRelease);
  state.engine->indexer().transcribePending(fileResolver(state));
  // Rows a failing or full disk kept from being written, once it works again.
  state.engine->indexer().retryUnwritten();
  // Checked last, since endProcess does not return; a vanished parent is noticed at the next tick,
  // not at once.
  if (parentGone(state)) {
    log("aplikasi induk sudah tidak ada — engine ikut berhenti");
    endProcess(0);
  }
}

void installIdleTimer(AgentState& state) {
  state.loop.every(loopDelay(kTickPeriod), [&state] { idleTick(state); });
}

}  // namespace quorvin

/*
 * Implements the shared operations on the agent's state: saving settings, starting a scan and
 * finding an item's file. Item paths are worked out from the engine's current volume list at each
 * call, so a volume mounted or gone since then is taken into account once that list changes.
 */
#include "http/AgentState.h"

#include <exception>
#include <system_error>
#include <type_traits>

#include "http/HTTPServer.h"
#include "http/UsageStats.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "indexer/Watchers.h"
#include "platform/DataFolderLock.h"
#include "platform/FileReveal.h"
#include "platform/Files.h"
#include "platform/ProcessWatch.h"
#include "platform/WorkQueue.h"
#include "search/Engine.h"
#include "search/EngineVolumes.h"

namespace quorvin {

namespace fs = std::filesystem;

// The header spells the resolver out as a plain function type; this stops the build if it drifts
// from the type the indexer's passes take.
static_assert(std::is_same_v<decltype(fileResolver(std::declval<const AgentState&>())), Indexer::Resolve>);

// Out of line, where the types the state owns through pointers are complete.
AgentState::AgentState(EventLoop& mainLoop) : loop(mainLoop) {}
AgentState::~AgentState() = default;

std::optional<std::string> saveSettings(const AgentState& state) {
  return writeSettings(state.settingsFile, state.settings());
}

// The statistics and the engine must already be set, as both are used without a check.
void startScan(AgentState& state, const std::string& folder) {
  state.stats()->note("scan.start", 1);
  state.scanFolder() = folder;
  try {
    writeFileAtomically(state.lastFolderFile, folder);
  } catch (const std::exception&) {
    // The scan goes on; the next start just does not resume it.
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  // If the path cannot be made absolute, the folder is watched as it was given instead of the scan
  // being dropped.
  state.engine->volumes().watch(ec ? fs::path(folder) : absolute);
}

std::optional<fs::path> filePath(const AgentState& state, const Catalog::Item& item) {
  QUORVIN_DCHECK_ON_LOOP(state.loop);
  if (!state.engine) return std::nullopt;
  return filePath(state.engine->volumes().volumes(), item);
}

Indexer::Resolve fileResolver(const AgentState& state) {
  QUORVIN_DCHECK_ON_LOOP(state.loop);
  // The pointer is copied now, so the engine must exist before the resolver is made and outlive
  // it. Only this copy needs the main loop; the returned function does not touch the state.
  const Engine* engine = state.engine.get();
  return [engine](const Catalog::Item& item) { return filePath(engine->volumes().volumes(), item); };
}

}  // namespace quorvin

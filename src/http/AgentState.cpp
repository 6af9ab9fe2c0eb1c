#include "http/AgentState.h"

#include <exception>
#include <system_error>

#include "indexer/VolumeInfo.h"
#include "platform/Files.h"
#include "search/EngineVolumes.h"

namespace quorvin {

namespace fs = std::filesystem;

std::optional<std::string> saveSettings(const AgentState& state) {
  return writeSettings(state.settingsFile, state.settings());
}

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
  state.engine->volumes().watch(ec ? fs::path(folder) : absolute);
}

std::optional<fs::path> filePath(const AgentState& state, const Catalog::Item& item) {
  QUORVIN_DCHECK_ON_LOOP(state.loop);
  if (!state.engine) return std::nullopt;
  return filePath(state.engine->volumes().volumes(), item);
}

Indexer::Resolve fileResolver(const AgentState& state) {
  QUORVIN_DCHECK_ON_LOOP(state.loop);
  const Engine* engine = state.engine.get();
  return [engine](const Catalog::Item& item) { return filePath(engine->volumes().volumes(), item); };
}

}  // namespace quorvin

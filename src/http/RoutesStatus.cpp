// Status, settings and control routes: what the page polls while the agent
// works, and the user's switches.
#include <cmath>

#include "catalog/Catalog.h"
#include "http/AgentState.h"
#include "http/Routes.h"
#include "http/Settings.h"
#include "indexer/Indexer.h"
#include "platform/Files.h"
#include "platform/JSONText.h"
#include "search/Engine.h"
#include "search/EngineVolumes.h"

namespace quorvin {

namespace {

// The six switches as GET and POST "/settings" answer them.
nlohmann::ordered_json switches(const AgentState& state) {
  const Indexer& indexer = state.engine->indexer();
  return {
      {"autoScanDisks", state.autoScanDisks()}, {"faceScan", indexer.faceScanEnabled()},
      {"faces", indexer.faces().has_value()},   {"indexAll", indexer.indexAllFiles()},
      {"speech", indexer.speechEnabled()},      {"speechReady", indexer.speech() != nullptr},
  };
}

}  // namespace

void statusRoute(AgentState& state, const Request&, const Respond& respond) {
  Engine& engine = *state.engine;
  Indexer& indexer = engine.indexer();
  // One copy: every progress value below comes from it.
  const Indexer::Progress progress = indexer.progress();
  // Files whose rows wait to be written again are not done yet.
  const char* activity = progress.scanning || progress.unwritten > 0 ? "indexing"
                         : !state.scanFolder().empty()               ? "ready"
                                                                     : "idle";
  const std::optional<double> eta = progress.etaSeconds();
  // The "all" of the kind counts, without the rest of them.
  Catalog::MediaCounts media;
  try {
    media = engine.catalog().counts();
  } catch (const Catalog::CatalogError&) {
    // Zeros: the page polls this every second, so a catalog it cannot read is not logged each time.
  }
  Catalog::SpeechCounts speech;
  try {
    speech = engine.catalog().speechCounts();
  } catch (const Catalog::CatalogError&) {
    // Zeros, for the same reason.
  }
  const Engine::LoadedModels models = engine.loadedModels();
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  for (const Catalog::Volume& volume : engine.volumes().volumes()) {
    volumes.push_back({{"name", volume.name}, {"online", volume.mountPath.has_value()}, {"items", volume.itemCount}});
  }
  respond(Response::json({
      {"state", activity},
      {"done", progress.done},
      {"total", progress.total},
      {"folder", state.scanFolder()},
      {"ms_per_image", static_cast<int64_t>(std::trunc(progress.msPerFile))},
      {"eta", eta ? nlohmann::ordered_json(*eta) : nlohmann::ordered_json(nullptr)},
      {"errors", progress.lastError ? 1 : 0},
      {"files", media.photos + media.videos},
      {"version", state.version.load()},
      {"llm", engine.understanding().ready()},
      {"autoScanDisks", state.autoScanDisks()},
      {"faceScan", indexer.faceScanEnabled()},
      {"faces", indexer.faces().has_value()},
      {"models", {{"image", models.image}, {"text", models.text}}},
      {"speech",
       {{"on", indexer.speechEnabled()},
        {"ready", indexer.speech() != nullptr},
        {"done", speech.done},
        {"total", speech.total}}},
      {"encoders", nlohmann::ordered_json::array({"multilingual"})},
      {"volumes", std::move(volumes)},
  }));
}

void settingsRoute(AgentState& state, const Request& request, const Respond& respond) {
  if (request.method == "POST") {
    const Body body(request.body);
    Indexer& indexer = state.engine->indexer();
    // Every switch given is stored, then the settings file is written once.
    bool given = false;
    auto keep = [&](const char* key, bool value) {
      state.settings()[key] = value;
      given = true;
    };
    if (auto on = body.boolean("autoScanDisks")) {
      state.autoScanDisks() = *on;
      keep("autoScanDisks", *on);
    }
    if (auto on = body.boolean("faceScan")) {
      indexer.setFaceScanEnabled(*on);
      keep("faceScan", *on);
    }
    if (auto on = body.boolean("indexAll")) {
      indexer.setIndexAllFiles(*on);
      keep("indexAll", *on);
    }
    const std::optional<bool> speech = body.boolean("speech");
    if (speech) {
      indexer.setSpeechEnabled(*speech);
      keep("speech", *speech);
    }
    if (given) saveSettings(state);
    if (speech == true) indexer.transcribePending(fileResolver(state));
  }
  respond(Response::json(switches(state)));
}

void cancelRoute(AgentState& state, const Request&, const Respond& respond) {
  state.engine->indexer().cancelScan();
  respond(Response::json({{"ok", true}}));
}

void rescanRoute(AgentState& state, const Request&, const Respond& respond) {
  if (!state.scanFolder().empty()) startScan(state, state.scanFolder());
  respond(Response::json({{"ok", !state.scanFolder().empty()}}));
}

void benchEncoderRoute(AgentState& state, const Request& request, const Respond& respond) {
  if (request.query.count("fresh") == 0) {
    if (std::optional<std::string> text = readWholeFile(state.benchFile, kMaxBenchFileBytes)) {
      if (auto stored = parseOrderedJSON(*text)) return respond(Response::json(std::move(*stored)));
    }
  }
  if (request.query.count("cached") != 0) return respond(Response::json({{"pending", true}}));
  state.measureEncoders([respond](const nlohmann::ordered_json& result) { respond(Response::json(result)); });
}

}  // namespace quorvin

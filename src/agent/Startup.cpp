#include "agent/Startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <set>
#include <thread>

#include "agent/CatalogRecovery.h"
#include "agent/Configuration.h"
#include "agent/DataFolder.h"
#include "agent/EncoderBench.h"
#include "agent/Upkeep.h"
#include "analysis/Encoders.h"
#include "catalog/TrashStore.h"
#include "http/AgentState.h"
#include "http/HTTPServer.h"
#include "http/Router.h"
#include "http/Routes.h"
#include "http/UsageStats.h"
#include "indexer/Indexer.h"
#include "indexer/UnreadableFiles.h"
#include "indexer/VolumeInfo.h"
#include "indexer/Watchers.h"
#include "platform/DataFolderLock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/MountTable.h"
#include "platform/PlainText.h"
#include "platform/ProcessWatch.h"
#include "platform/Signals.h"
#include "platform/WorkQueue.h"
#include "search/Engine.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Every connection, file, folder watch and child pipe takes a descriptor;
// the soft limit a process is given (often 1,024) becomes the hard one.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Ignored on failure: the agent runs with the limit it was given.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// True when the folder's disk is away: a catalogued volume other than the
// one holding the folder now was last seen mounted at or above it, or a
// catalogued disk is not mounted and the folder is an empty folder on a
// volume the catalog has never recorded (that disk's mount point, whose
// scan would only record the volume under it).
bool diskAway(Catalog& catalog, const fs::path& folder) {
  std::error_code absoluteError;
  const fs::path absolute = fs::absolute(folder, absoluteError);
  const std::string path = withoutTrailingSlashes((absoluteError ? folder : absolute).lexically_normal().string());
  std::optional<VolumeInfo> current = VolumeInfo::forPath(path);
  std::vector<Catalog::Volume> known;
  try {
    known = catalog.trash().volumes();
  } catch (const Catalog::CatalogError&) {
    // Unknown: the folder is taken to be where it was.
    return false;
  }
  std::set<std::string> mounted;
  for (const VolumeInfo& volume : VolumeInfo::mounted()) mounted.insert(volume.uuid());
  bool currentKnown = false;
  bool someDiskAway = false;
  for (const Catalog::Volume& volume : known) {
    if (current && volume.uuid == current->uuid()) {
      currentKnown = true;
      continue;
    }
    someDiskAway = someDiskAway || (volume.uuid.rfind("gdrive:", 0) != 0 && !mounted.contains(volume.uuid));
    if (volume.mountPath && *volume.mountPath != "/" && !volume.mountPath->empty() &&
        isPathPrefix(withoutTrailingSlashes(*volume.mountPath), path))
      return true;
  }
  std::error_code ec;
  return someDiskAway && !currentKnown && fs::is_directory(path, ec) && fs::is_empty(path, ec) && !ec;
}

}  // namespace

std::optional<int> configure(AgentState& state) {
  raiseDescriptorLimit();
  state.env = environmentSnapshot();
  state.home = homeFolder(state.env);
  state.modelsRoot = modelsRootFrom(state.env, state.home);
  state.appSupport = appSupportFrom(state.env, state.home);
  state.catalogPath = catalogPathFrom(state.env, state.appSupport);
  state.port = portSetting(valueOf(state.env, "QUORVIN_PORT"));
  const fs::path folder = state.dataFolder();
  state.lastFolderFile = folder / "last_folder.txt";

  // Before anything in the folder is touched.
  auto lock = std::make_unique<DataFolderLock>(folder);
  switch (lock->status()) {
    case DataFolderLock::Status::locked:
      break;
    case DataFolderLock::Status::heldElsewhere:
      log("agent lain sudah berjalan dengan folder data " + folder.string() + " — agent ini berhenti");
      return kExitCannotRun;
    case DataFolderLock::Status::failed:
      log("folder data tidak bisa dikunci (" + lock->error() + ") — agent berhenti");
      return kExitCannotRun;
  }
  state.dataFolderLock = std::move(lock);
  // A folder made before the agent kept it private, or opened up since.
  tightenDataFolder(state.catalogPath);

  // The index rows and the item counts are read on connections of their own
  // while the file is checked; they are used only for a file the check left
  // untouched. The counts' connection opens after the rows' one, which may
  // switch the file to WAL.
  std::error_code noFile;
  if (fs::is_regular_file(state.catalogPath, noFile)) {
    state.indexPreload = std::make_shared<SearchIndex::Preload>(state.catalogPath);
    state.countsAhead = std::make_shared<Catalog::CountsAhead>(state.catalogPath);
  }
  RecoveryOutcome recovery = RecoveryOutcome::stopped;
  {
    // The check reads the file through a mapping: a page that cannot be read
    // stops the agent there, as a read error of the check does.
    BusErrorExit unreadable("katalog tidak bisa dibuka (" + state.catalogPath.string() +
                                ": halaman berkas tidak terbaca) — katalog dibiarkan apa adanya, agent berhenti",
                            kExitEngineFailed);
    recovery = recoverCatalog(state.catalogPath);
  }
  if (recovery != RecoveryOutcome::untouched) {
    state.indexPreload.reset();
    state.countsAhead.reset();
  }
  if (recovery == RecoveryOutcome::stopped) return kExitEngineFailed;

  state.remapFile = folder / "remap-root.txt";
  applyRemap(state.remapFile, state.catalogPath, state.home);

  state.benchFile = folder / "encoder-bench.json";
  adoptBenchAccelerator(state.env, state.benchFile);
  return std::nullopt;
}

void buildEngine(AgentState& state) {
  state.engineBuildStart = std::chrono::steady_clock::now();
  ModelPaths models = ModelPaths::bench(state.modelsRoot);
  Engine::Options options;
  options.preload = std::move(state.indexPreload);
  options.counts = std::move(state.countsAhead);
  // Read beside the rest of the start-up, so that the first search finds them.
  options.readAhead = true;
  std::thread([&state, models, options, catalogPath = state.catalogPath] {
    std::string description;
    try {
      std::shared_ptr<Engine> engine = Engine::create(catalogPath, models, options);
      state.loop.post([&state, engine] {
        try {
          wire(state, engine);
        } catch (const std::exception& e) {
          // Half wired, the agent would never listen.
          log(e.what());
          endProcess(kExitCannotRun);
        }
      });
      return;
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
      description = "unknown error";
    }
    state.loop.post([&state, description] {
      log(engineFailureLine(state.modelsRoot, description));
      endProcess(kExitEngineFailed);
    });
  }).detach();
}

HTTPServer::Handler mainLoopHandler(AgentState& state) {
  return [&state](HTTPServer::Request request, HTTPServer::Respond respond) {
    state.loop.post([&state, request = std::move(request), respond = std::move(respond)] {
      try {
        route(state, request, respond);
      } catch (const std::exception& e) {
        respond(failure(e));
      }
    });
  };
}

void wire(AgentState& state, std::shared_ptr<Engine> engine) {
  state.engine = std::move(engine);
  Engine& core = *state.engine;
  Indexer& indexer = core.indexer();
  const fs::path folder = state.dataFolder();
  makeUpkeepQueues(state);
  state.measureEncoders = encoderMeasurement(state);

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state.engineBuildStart);
  log("engine ready in " + std::to_string(elapsed.count()) + " ms · " + std::to_string(core.index().count()) +
      " frames · model gambar di " + std::string(ImageEncoder::rawValue(ImageEncoder::acceleratorFromEnvironment())));
  scheduleEncoderBench(state, kBenchFirstDelay);

  state.settingsFile = folder / "settings.json";
  state.feedbackFile = folder / "feedback.jsonl";
  state.settings() = readSettings(state.settingsFile);
  const SettingChoices choices = settingChoices(state.settings());
  if (choices.excluded) {
    // Kept as the page sent them; the indexer matches the standard form, and
    // an entry without one (relative, empty, "/") excludes nothing.
    for (const std::string& path : *choices.excluded) {
      if (auto folder = standardExcludedPath(path)) indexer.appendExcludedPath(*folder);
    }
  }
  state.autoScanDisks() = choices.autoScanDisks;
  indexer.setFaceScanEnabled(choices.faceScan);
  indexer.setIndexAllFiles(choices.indexAll);
  state.mergeUndos().clear();
  state.mergeUndoSeq() = 0;
  indexer.setSpeechEnabled(choices.speech);
  state.stats() = std::make_unique<UsageStats>(folder / "stats.json", choices.statsConsent, choices.statsQueries);
  state.stats()->note("app.open", 1);
  state.version = 0;
  state.scanFolder() =
      trimmedWhitespace(readWholeFile(state.lastFolderFile, kMaxPathFileBytes).value_or(std::string()));

  indexer.setOnCatalogChanged([&state] { catalogChanged(state); });
  if (!state.scanFolder().empty()) {
    std::error_code ec;
    if (fs::exists(state.scanFolder(), ec)) {
      if (diskAway(state.engine->catalog(), state.scanFolder())) {
        log("folder terakhir " + state.scanFolder() + " ada di disk yang tidak terpasang — tidak di-scan");
      } else {
        startScan(state, state.scanFolder());
      }
    }
  }

  // Hashes, durations, devices, preview frames, places, then speech: the
  // step table's order (IndexerSteps.cpp), after the scan queued above.
  indexer.startBackfills(fileResolver(state));
  pruneMissingSoon(state, kEarlyPruneDelay);
  installPruneTimer(state);
  state.statsScanStart().reset();
  installScanStatsTimer(state);
  installBackupTimer(state);
  state.parentPID = parentPIDSetting(valueOf(state.env, "QUORVIN_PARENT_PID"));
  if (state.parentPID > 0) state.parentWatch() = std::make_unique<ProcessWatch>(state.parentPID);
  installIdleTimer(state);
  scheduleEarlyBackup(state);

  // The watcher calls on its own thread; the callbacks run on the main loop.
  state.volumes() = std::make_unique<VolumeWatcher>(
      [&state](const VolumeInfo& volume, bool removable) {
        state.loop.post([&state, volume, removable] { volumeMounted(state, volume, removable); });
      },
      [&state](const fs::path& mountPath, bool removable) {
        state.loop.post([&state, mountPath, removable] { volumeUnmounted(state, mountPath, removable); });
      });
  state.pixelWork = std::make_unique<WorkQueue>("quorvin.pixel", 4);
  state.searchWork = std::make_unique<WorkQueue>("quorvin.search", kSearchThreads);
  state.languageModelWork = std::make_unique<WorkQueue>("quorvin.llm", kLanguageModelThreads);
  state.importWork = std::make_unique<WorkQueue>("quorvin.import", 4);

  state.uiFile = uiFileFrom(state.env, state.home);
  try {
    state.server = std::make_unique<HTTPServer>(state.port, mainLoopHandler(state));
  } catch (const std::exception& e) {
    log(e.what());
    endProcess(kExitCannotRun);
  }
  log("listening on http://127.0.0.1:" + std::to_string(state.server->port()));
}

void endProcess(int status) {
  UnreadableFiles::forgetReadingsAtEnd();
  ::_exit(status);
}

void forgetReadingsOnStop() {
  struct sigaction action {};
  // Reset to the default first, so the signal raised again ends the process.
  action.sa_handler = [](int signal) {
    UnreadableFiles::forgetReadingsAtEnd();
    ::raise(signal);
  };
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace quorvin

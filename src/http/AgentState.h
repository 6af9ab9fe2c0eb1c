#pragma once

// The agent's process-wide state, which the request router and the agent
// shell share on the main loop, and the operations on it that both use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "catalog/Catalog.h"
#include "catalog/CatalogRecords.h"
#include "http/Settings.h"
#include "platform/Checks.h"
#include "platform/Environment.h"
#include "platform/EventLoop.h"
#include "search/SearchIndex.h"

namespace quorvin {

class DataFolderLock;
class Engine;
class FileReveal;
class HTTPServer;
class ProcessWatch;
class UsageStats;
class VolumeWatcher;
class WorkQueue;

inline constexpr uint16_t kDefaultPort = 8770;

// Text searches that may run at once.
inline constexpr int kSearchThreads = 8;
// Searches that may wait for the language model at once.
inline constexpr int kLanguageModelThreads = 4;

// The agent's process-wide state, shared by the start-up, the timers, the
// callbacks and the request handlers. Owned by main for the life of the process.
// Lock: none; it is confined to the main loop's thread. The start-up sets the
// fields before anything else that reads them exists, and they stay fixed
// afterwards, except `version`, an atomic also raised on the indexer's worker
// threads. The state that changes while the agent runs is reached only through
// the accessors below, which stop a debug build at the first call off the
// main loop (inside loop.run()).
struct AgentState {
  explicit AgentState(EventLoop& mainLoop);
  ~AgentState();
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // The main loop: every handler, timer and callback runs on it.
  EventLoop& loop;

  Environment env;
  std::filesystem::path home;
  std::filesystem::path modelsRoot;
  // Where the catalog lives unless QUORVIN_CATALOG names it: "Quorvin" in the XDG data folder.
  std::filesystem::path appSupport;
  std::filesystem::path catalogPath;
  // The index rows read while the catalog is checked, until the engine takes them.
  std::shared_ptr<SearchIndex::Preload> indexPreload;
  // And the item counts, read beside them.
  std::shared_ptr<Catalog::CountsAhead> countsAhead;
  uint16_t port = kDefaultPort;
  std::filesystem::path lastFolderFile;
  std::filesystem::path remapFile;
  std::filesystem::path benchFile;
  // When the engine began to be built, for the "engine ready in" log line.
  std::chrono::steady_clock::time_point engineBuildStart;
  std::shared_ptr<Engine> engine;
  std::filesystem::path settingsFile;
  std::filesystem::path feedbackFile;
  std::atomic<int64_t> version{0};
  int32_t parentPID = 0;
  std::unique_ptr<WorkQueue> pixelWork;
  // The engine's text searches, which block on the models and the language
  // model; kept apart from pixelWork so that neither waits for the other.
  std::unique_ptr<WorkQueue> searchWork;
  // The language-model requests of searches: a search that needs one waits
  // for it here, not on searchWork, so a slow model holds no search thread.
  std::unique_ptr<WorkQueue> languageModelWork;
  // The drive imports, kept apart from pixelWork so that a bulk import never
  // holds up pictures.
  std::unique_ptr<WorkQueue> importWork;
  std::filesystem::path uiFile;
  std::unique_ptr<HTTPServer> server;

  // The upkeep's work away from the main loop: prunes and the encoder
  // measurement at utility priority, catalog backups at background priority.
  std::unique_ptr<WorkQueue> utilityWork;
  std::unique_ptr<WorkQueue> backgroundWork;
  // Measures the image-encoder accelerators, or joins the measurement
  // already running, and hands the result to the callback on the main loop.
  using EncoderMeasurement = std::function<void(std::function<void(const nlohmann::ordered_json& result)>)>;
  EncoderMeasurement measureEncoders;

  // Held while the process lives: no second agent works in the data folder.
  std::unique_ptr<DataFolderLock> dataFolderLock;

  // The state that changes while the agent runs: main loop only.
  Settings& settings() { return onLoop(settings_); }
  const Settings& settings() const { return onLoop(settings_); }
  bool& autoScanDisks() { return onLoop(autoScanDisks_); }
  bool autoScanDisks() const { return onLoop(autoScanDisks_); }
  // The merges that may still be undone, by undo key, and the last key given.
  std::map<int64_t, CatalogRecords::MergeUndo>& mergeUndos() { return onLoop(mergeUndos_); }
  const std::map<int64_t, CatalogRecords::MergeUndo>& mergeUndos() const { return onLoop(mergeUndos_); }
  int64_t& mergeUndoSeq() { return onLoop(mergeUndoSeq_); }
  int64_t mergeUndoSeq() const { return onLoop(mergeUndoSeq_); }
  std::unique_ptr<UsageStats>& stats() { return onLoop(stats_); }
  const std::unique_ptr<UsageStats>& stats() const { return onLoop(stats_); }
  // The folder scanned last, and when the scan the statistics count began.
  std::string& scanFolder() { return onLoop(scanFolder_); }
  const std::string& scanFolder() const { return onLoop(scanFolder_); }
  std::optional<std::chrono::steady_clock::time_point>& statsScanStart() { return onLoop(statsScanStart_); }
  const std::optional<std::chrono::steady_clock::time_point>& statsScanStart() const { return onLoop(statsScanStart_); }
  // The parent process followed since the start-up; none without parentPID.
  std::unique_ptr<ProcessWatch>& parentWatch() { return onLoop(parentWatch_); }
  const std::unique_ptr<ProcessWatch>& parentWatch() const { return onLoop(parentWatch_); }
  std::unique_ptr<VolumeWatcher>& volumes() { return onLoop(volumes_); }
  const std::unique_ptr<VolumeWatcher>& volumes() const { return onLoop(volumes_); }
  // Shows files in the file manager; made on the first GET "/reveal".
  std::unique_ptr<FileReveal>& reveal() { return onLoop(reveal_); }
  const std::unique_ptr<FileReveal>& reveal() const { return onLoop(reveal_); }

  // The folder of the catalog file, where every file of the agent lives.
  std::filesystem::path dataFolder() const { return catalogPath.parent_path(); }

 private:
  template <class T>
  T& onLoop(T& field) const {
    QUORVIN_DCHECK_ON_LOOP(loop);
    return field;
  }

  Settings settings_ = Settings::object();
  bool autoScanDisks_ = false;
  std::map<int64_t, CatalogRecords::MergeUndo> mergeUndos_;
  int64_t mergeUndoSeq_ = 0;
  std::unique_ptr<UsageStats> stats_;
  std::string scanFolder_;
  std::optional<std::chrono::steady_clock::time_point> statsScanStart_;
  std::unique_ptr<ProcessWatch> parentWatch_;
  std::unique_ptr<VolumeWatcher> volumes_;
  std::unique_ptr<FileReveal> reveal_;
};

// The operations on the state below run on the main loop only; the resolver
// fileResolver() makes may be used anywhere.

// Writes the whole settings object to "settings.json". Absent when written;
// otherwise what failed (callers that cannot answer it ignore it).
std::optional<std::string> saveSettings(const AgentState& state);

// Counts the scan, remembers the folder as the last one (in the state and in
// "last_folder.txt") and has the engine scan and watch it.
void startScan(AgentState& state, const std::string& folder);

// Where the item's file is while its volume is mounted (the engine's volumes).
std::optional<std::filesystem::path> filePath(const AgentState& state, const CatalogRecords::Item& item);
// The same for passes on other threads: it keeps the engine (which lives as
// long as the process), not the state. An Indexer::Resolve.
std::function<std::optional<std::filesystem::path>(const CatalogRecords::Item&)> fileResolver(const AgentState& state);

}  // namespace quorvin

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/CatalogRecovery.h"
#include "agent/Configuration.h"
#include "agent/Upkeep.h"
#include "core/Catalog.h"
#include "core/Engine.h"
#include "core/HTTPServer.h"
#include "core/Watchers.h"
#include "platform/EventLoop.h"
#include "platform/WorkQueue.h"

namespace quorvin {

// Text searches that may run at once.
inline constexpr int kSearchThreads = 4;

// The agent's process-wide state, shared by the start-up, the timers, the
// callbacks and the request handlers. Owned by main for the life of the process.
// Lock: none; everything is read and written on the main loop's thread only,
// except `version` (an atomic, also raised on the indexer's worker threads)
// and `engine`, which is set once before anything that reads it exists.
struct AgentState {
  explicit AgentState(EventLoop& mainLoop) : loop(mainLoop) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // The main loop: every handler, timer and callback runs on it.
  EventLoop& loop;

  Environment env;
  std::filesystem::path home;
  std::filesystem::path modelsRoot;
  std::filesystem::path appSupport;
  std::filesystem::path catalogURL;
  uint16_t port = kDefaultPort;
  std::filesystem::path lastFolderFile;
  std::filesystem::path remapFile;
  std::filesystem::path benchFile;
  std::chrono::steady_clock::time_point t0;
  std::shared_ptr<Engine> engine;
  std::filesystem::path settingsFile;
  std::filesystem::path feedbackFile;
  Settings settings = Settings::object();
  bool autoScanDisks = false;
  std::map<int64_t, Catalog::MergeUndo> mergeUndos;
  int64_t mergeUndoSeq = 0;
  std::unique_ptr<UsageStats> stats;
  std::atomic<int64_t> version{0};
  std::string scanFolder;
  std::optional<std::chrono::steady_clock::time_point> statsScanStart;
  int32_t parentPID = 0;
  std::unique_ptr<VolumeWatcher> volumes;
  std::unique_ptr<WorkQueue> pixelWork;
  // The engine's text searches, which block on the models and the language
  // model; kept apart from pixelWork so that neither waits for the other.
  std::unique_ptr<WorkQueue> searchWork;
  std::filesystem::path uiFile;
  std::unique_ptr<HTTPServer> server;

  // Held while the process lives: no second agent works in the data folder.
  std::unique_ptr<DataFolderLock> dataFolderLock;

  // The folder of the catalog file, where every file of the agent lives.
  std::filesystem::path dataFolder() const { return catalogURL.parent_path(); }
};

}  // namespace quorvin

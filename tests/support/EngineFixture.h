// Engines built on the generated models, and a way into their private state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "indexer/VolumeInfo.h"
#include "indexer/Watchers.h"
#include "search/Engine.h"
#include "support/CatalogAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

struct EngineTestAccess {
  static ImageEncoder& imageEncoder(Engine& e) { return *e.imageEncoderRef_; }
  static TextEncoder& textEncoder(Engine& e) { return *e.textEncoder_; }
  // Replaces the volume cache, as a refresh would; a later entry of an id wins.
  static void setVolumeCache(Engine& e, const std::vector<Catalog::Volume>& volumes) {
    auto cache = std::make_shared<Engine::VolumeMap>();
    for (const auto& v : volumes) (*cache)[v.uuid] = v;
    MutexLock lock(e.volumeLock_);
    e.volumeCache_ = std::move(cache);
  }
  // After the watchers asked for so far are built.
  static std::vector<std::string> watchedFolders(Engine& e, bool watchingNow = false) {
    settleWatches(e);
    MutexLock lock(e.watchLock_);
    std::vector<std::string> folders;
    for (const auto& entry : e.folderWatchers_) {
      if (!watchingNow || entry.second->watching()) folders.push_back(entry.first);
    }
    return folders;
  }
  // Waits until the watchers asked for so far are built and their volume refreshes done.
  static void settleWatches(Engine& e) {
    std::promise<void> done;
    e.watchWork_.post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  static WorkQueue& refreshWork(Engine& e) { return e.refreshWork_; }
  // Waits until the refreshes asked for so far are done.
  static void settleRefreshes(Engine& e) {
    std::promise<void> done;
    e.refreshWork_.post([&done] { done.set_value(); });
    done.get_future().wait();
  }
  static bool hasLookPrompts(Engine& e) {
    MutexLock lock(e.lookLock_);
    return e.lookPrompts_.has_value();
  }
};

namespace test {

// The generated image and text models and tokenizer, and the face model when asked for.
inline ModelPaths generatedModels(bool withFace = false) {
  const std::filesystem::path dir = modelsDir();
  ModelPaths models(dir / "siglip2_image.onnx", dir / "siglip2_text_q.onnx", dir / "siglip2_tokenizer");
  if (withFace) models.faceEncoder = dir / "face_embed.onnx";
  return models;
}

// A language-model port where nothing listens, never the agent's own.
inline Engine::Options quietOptions() {
  Engine::Options options;
  options.languageModelPort = freePort();
  return options;
}

// An engine on the catalog file with the generated models.
inline std::shared_ptr<Engine> makeEngine(const std::filesystem::path& catalogPath, bool withFace = false) {
  return Engine::create(catalogPath, generatedModels(withFace), quietOptions());
}

// The bytes of a "hubbank.bin": the model size and the vector length as
// 64-bit integers, then the floats.
inline std::string hubBankFile(int64_t modelSize, int64_t d, const std::vector<float>& floats) {
  std::string bytes;
  bytes.append(reinterpret_cast<const char*>(&modelSize), sizeof modelSize);
  bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
  bytes.append(reinterpret_cast<const char*>(floats.data()), floats.size() * sizeof(float));
  return bytes;
}

// A "hubbank.bin" in the folder that fits the model file: its size, 30 × 768 times `value`.
inline void writeHubBankFor(const std::filesystem::path& model, const std::filesystem::path& folder, float value) {
  writeFile(folder / "hubbank.bin", hubBankFile(static_cast<int64_t>(std::filesystem::file_size(model)), 768,
                                                std::vector<float>(30 * 768, value)));
}

// The user volume that holds the folder (one the engine lists and checks);
// absent when the folder lies on none.
inline std::optional<VolumeInfo> userVolumeHolding(const std::filesystem::path& folder) {
  std::optional<VolumeInfo> volume = VolumeInfo::forPath(folder);
  if (!volume) return std::nullopt;
  for (const auto& v : VolumeInfo::mounted()) {
    if (v.uuid() == volume->uuid()) return volume;
  }
  return std::nullopt;
}

// n empty files f1 … fn in the folder of the volume, and their photo items
// in one transaction.
inline void addEmptyFiles(Catalog& catalog, const VolumeInfo& volume, const std::filesystem::path& folder, int n) {
  std::filesystem::create_directories(folder);
  for (int i = 1; i <= n; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
  std::vector<ItemFields> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back({.volume = volume.uuid(), .path = volume.relativePath(folder) + "/f" + std::to_string(i)});
  }
  addItemRows(catalog, rows);
}

// An embedding of the index's length (768) pointing mostly along axis `axis`.
inline std::vector<float> axisEmbedding(int axis, float rest = 0.0f) {
  std::vector<double> v(768, rest);
  v[static_cast<size_t>(axis)] = 1.0;
  return unitLength(v);
}

}  // namespace test
}  // namespace quorvin

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/Catalog.h"
#include "core/Encoders.h"
#include "core/Indexer.h"
#include "core/Looks.h"
#include "core/QueryNormalizer.h"
#include "core/QueryUnderstanding.h"
#include "core/SearchIndex.h"

namespace quorvin {

class FolderWatcher;

// The one object through which the agent reaches the core: it builds and
// owns the catalog, the vector index, the indexer, the encoders and the query
// parsers, keeps the known volumes and the watched folders, and answers the
// search, volume, trash and look operations.
// Locks: lookLock_ lookCache_/lookPrompts_ (before the index's lock); feedbackLock_ feedback_; volumeLock_ the pointer to the immutable volume cache, swapped whole (readers copy it); watchLock_ folderWatchers_.
class Engine {
 public:
  using Look = quorvin::Look;

  // What the agent passes as is and tests vary.
  struct Options {
    int languageModelPort = 8766;
    QueryUnderstanding::Timings understandingTimings{};
  };

  // One listed or found item.
  struct Result {
    Catalog::Item item;
    std::optional<float> score;  // absent for listings without a query vector
    std::optional<float> z;
    double ts = -1;  // the frame's position in seconds; -1 for a photo
    std::optional<Catalog::Volume> volume;  // from the volume cache
    bool byName = false;
    int64_t copies = 1;
    bool byPerson = false;
    bool operator==(const Result&) const = default;
  };

  struct LoadedModels {
    bool image = false;
    bool text = false;
    bool operator==(const LoadedModels&) const = default;
  };

  struct PruneCounts {
    int64_t checked = 0;
    int64_t removed = 0;
    bool operator==(const PruneCounts&) const = default;
  };

  struct PurgeCounts {
    int64_t restored = 0;
    int64_t purged = 0;
    bool operator==(const PurgeCounts&) const = default;
  };

  // Limits and counts that come from outside are clamped to 0 … kMaxLimit
  // before any arithmetic.
  static constexpr int64_t kMaxLimit = 10'000;
  static int64_t clampedLimit(int64_t limit);

  // A trashed item whose volume cannot be checked is purged this long after
  // it went.
  static constexpr double kTrashKeepSeconds = 2'592'000;
  // One prune leaves a volume's missing files alone when there are more than
  // this many and they are more than half of its files.
  static constexpr int64_t kMassDisappearance = 200;

  // Builds the whole core, in order: catalog, image encoder, text encoder,
  // normaliser, query understanding (its server is looked for in the
  // background), indexer, speech recogniser, face support, hub bank, index
  // load, volume refresh. Blocks; run it away from the main thread. Throws
  // what the catalog (Catalog::CatalogError, std::filesystem::filesystem_error),
  // the image encoder and the text encoder (OnnxError, EncoderError,
  // TokenizerError), the hub bank (the text encoder's errors) or the index
  // load (Catalog::CatalogError) throw; a missing or broken face model,
  // speech tool or understanding cache only leaves that feature out.
  static std::shared_ptr<Engine> create(const std::filesystem::path& catalogURL, const ModelPaths& models);
  static std::shared_ptr<Engine> create(const std::filesystem::path& catalogURL, const ModelPaths& models,
                                        const Options& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Catalog& catalog() const { return *catalog_; }
  SearchIndex& index() const { return *index_; }
  Indexer& indexer() const { return *indexer_; }
  const QueryNormalizer& normalizer() const { return normalizer_; }
  QueryUnderstanding& understanding() const { return *understanding_; }

  // The image encoder's threads for a QUORVIN_ORT_THREADS text: an optional
  // sign and decimal digits, passed unchanged (0 and negatives too); 2 when
  // absent, empty, malformed or beyond an int.
  static int ortThreads(const char* value);
  // The speech tool's threads: 2 below 4 active processors, else half of them.
  static int speechThreads(long activeProcessors);

  // Drops the image model after imageAfter idle seconds unless a scan runs,
  // and the text model after textAfter; they load again on their next use.
  void releaseIdleModels(double imageAfter, double textAfter);
  LoadedModels loadedModels() const;
  // The item's frames by position; empty on a catalog error.
  std::vector<Catalog::Frame> frames(const Catalog::Item& item);
  // thumbs/"<id>.jpg", whether or not it exists.
  std::filesystem::path thumbnailURL(const Catalog::Item& item) const;

  // Volumes, folders, trash and exclusions (EngineVolumes.cpp). Catalog
  // errors are swallowed except where an operation says it throws.

  // Rebuilds the volume cache from the catalog and the mount table, and
  // deletes the volumes that are not mounted, hold no live item and are not
  // remote.
  void refreshVolumes();
  // The cached volumes by name; a mount path is where the volume is mounted now.
  std::vector<Catalog::Volume> volumes() const;
  // Queues a scan of the folder and keeps watching it for changes.
  void watch(const std::filesystem::path& url);
  void unwatch(const std::filesystem::path& url);
  // A volume was unmounted: it goes offline and the watchers below it stop.
  void markOffline(const std::filesystem::path& mountURL);
  // Moves vanished files of the mounted volumes to the trash, then purges it.
  // A volume whose mount point no longer holds it is not checked.
  PruneCounts pruneMissing();
  // Restores trashed files found again unchanged; purges the ones replaced,
  // gone for good, or trashed longer than kTrashKeepSeconds on a volume that
  // cannot be checked.
  PurgeCounts purgeTrash();
  // The trash, most recently gone first, at most `limit` (clamped).
  std::vector<Result> trashed(int64_t limit);
  // The gone time of every trashed item.
  std::unordered_map<int64_t, double> goneDates();
  // Deletes everything in the trash now; returns how many items.
  int64_t emptyTrashCache();
  // Removes a volume with all its items. Throws Catalog::CatalogError.
  void forgetVolume(const std::string& uuid);
  // Excludes a folder from indexing and deletes its items. Throws
  // Catalog::CatalogError; the path stays excluded then.
  void exclude(const std::filesystem::path& url);

  // The 30 hub-prompt embeddings, read from "hubbank.bin" at cacheURL while
  // it fits the text model's file size, else embedded and written there.
  // Throws the text encoder's error (EngineHubBank.cpp).
  static SearchIndex::Vectors hubBank(TextEncoder& textEncoder, const std::filesystem::path& cacheURL,
                                      const std::filesystem::path& modelURL);

  // Looks (Looks.cpp), computed from the index and cached while its row count
  // stays the same.

  // QUORVIN_LOOK_MARGIN, read once per process.
  static float assetMargin();
  // lookOf(scores, assetMargin()).
  static Look look(const std::vector<float>& scores);
  // Per item in the index: its photo, graphic and screenshot scores. Empty
  // while the look prompts cannot be embedded.
  std::unordered_map<int64_t, std::vector<float>> lookScores();
  std::unordered_map<int64_t, Look> looks();
  // The items of that look; items without frames have none.
  std::unordered_set<int64_t> itemIDs(Look look);

 private:
  friend struct EngineTestAccess;

  using VolumeMap = std::map<std::string, Catalog::Volume>;

  struct LookCache {
    int64_t count = 0;  // the index's row count the scores belong to
    std::unordered_map<int64_t, std::vector<float>> scores;
  };

  Engine() = default;

  // The cache as it is now; a later refresh replaces it, never changes it.
  std::shared_ptr<const VolumeMap> volumeCache() const;
  std::optional<Catalog::Volume> cachedVolume(const std::string& uuid) const;
  // The mount path of every volume of the cache whose mount point, by the
  // mount table read now, still holds that volume.
  static std::map<std::string, std::string> verifiedMounts(const VolumeMap& cache);
  // Sorted by name, stable, case-sensitive.
  static std::vector<Catalog::Volume> sortedByName(const VolumeMap& cache);

  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<SearchIndex> index_;
  std::shared_ptr<Indexer> indexer_;
  QueryNormalizer normalizer_;
  std::unique_ptr<QueryUnderstanding> understanding_;
  std::shared_ptr<TextEncoder> textEncoder_;
  std::optional<LookCache> lookCache_;
  std::optional<std::vector<SearchIndex::Vectors>> lookPrompts_;
  std::mutex lookLock_;
  std::shared_ptr<ImageEncoder> imageEncoderRef_;
  std::map<std::string, std::unique_ptr<FolderWatcher>> folderWatchers_;
  std::mutex watchLock_;
  std::shared_ptr<const VolumeMap> volumeCache_ = std::make_shared<const VolumeMap>();
  mutable std::mutex volumeLock_;
  std::optional<std::vector<Catalog::Feedback>> feedback_;
  std::mutex feedbackLock_;
};

}  // namespace quorvin

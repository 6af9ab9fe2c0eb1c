// The engine's construction, its parts, idle model release and small lookups.
#include "search/Engine.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <future>
#include <optional>

#include "analysis/Encoders.h"
#include "analysis/Faces.h"
#include "analysis/Speech.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "indexer/Indexer.h"
#include "indexer/Watchers.h"
#include "platform/Checks.h"
#include "platform/PlainText.h"
#include "search/EngineFeedback.h"
#include "search/EngineLooks.h"
#include "search/EnginePeople.h"
#include "search/EngineTrash.h"
#include "search/EngineVolumes.h"

namespace quorvin {

namespace fs = std::filesystem;

int64_t Engine::clampedLimit(int64_t limit) { return std::clamp<int64_t>(limit, 0, kMaxLimit); }

int Engine::ortThreads(const char* value) {
  constexpr int kDefault = 2;
  if (value == nullptr) return kDefault;
  std::optional<int64_t> parsed = parseInteger(value);
  // The range is tested on the 64-bit value, before the cast: "3000000000" gives 2 threads instead
  // of a wrapped number.
  if (!parsed || *parsed < INT_MIN || *parsed > INT_MAX) return kDefault;
  return static_cast<int>(*parsed);
}

int Engine::speechThreads(long activeProcessors) { return QueryUnderstanding::threadCount(activeProcessors); }

std::shared_ptr<Engine> Engine::create(const fs::path& catalogPath, const ModelPaths& models) {
  return create(catalogPath, models, Options());
}

// Builds on the calling thread while slower reads run beside it. The posted tasks hold a bare
// Engine pointer, which stays valid because aheadWork_ is the last member and so is joined first,
// also when a step here throws.
std::shared_ptr<Engine> Engine::create(const fs::path& catalogPath, const ModelPaths& models, const Options& options) {
  // The members with initial values (an empty index, no caches, the locks).
  std::shared_ptr<Engine> engine(new Engine());
  engine->index_ = std::make_shared<SearchIndex>();

  engine->catalog_ = std::make_shared<Catalog>(catalogPath);
  // Remembered because it decides below whether the counts still have to be read from the catalog.
  const bool countsKept = options.counts && engine->catalog_->adoptCounts(*options.counts);
  // On connections of their own, beside the rest of the build.
  if (options.readAhead) {
    // Posted only once catalog_ is set. Capturing the shared_ptr to the engine instead would let a
    // task in the engine's own queue keep the engine alive; the counts are captured as a
    // shared_ptr because options belongs to the caller.
    engine->aheadWork_.post(
        [engine = engine.get(), ahead = options.counts] { engine->prepareWordMatch(ahead.get()); });
  }
  const fs::path folder = catalogPath.parent_path();

  const int threads = ortThreads(std::getenv("QUORVIN_ORT_THREADS"));
  auto imageEncoder = std::make_shared<ImageEncoder>(
      models.imageEncoder, threads, ImageEncoder::acceleratorFromEnvironment(), folder / "coreml-cache");
  engine->textEncoder_ = std::make_shared<TextEncoder>(models.textEncoder, models.tokenizerDir);
  engine->normalizer_ = QueryNormalizer::bundled();
  engine->understanding_ = std::make_unique<QueryUnderstanding>(
      models.llm, models.llamaServer, folder, options.languageModelPort, options.understandingTimings);
  // The same encoder goes to the indexer, so releaseIdleModels has to ask whether a scan is
  // running before it drops the model.
  engine->imageEncoderRef_ = imageEncoder;

  engine->indexer_ = Indexer::create(engine->catalog_, engine->index_, imageEncoder);

  if (auto speech = SpeechRecognizer::create(models.whisper, models.whisperModel,
                                             speechThreads(::sysconf(_SC_NPROCESSORS_ONLN)))) {
    engine->indexer_->setSpeech(std::make_shared<SpeechRecognizer>(std::move(*speech)));
  }

  // The face clusters are read while the index is filled.
  std::future<std::optional<Indexer::Faces>> faces =
      std::async(std::launch::async, [&]() -> std::optional<Indexer::Faces> {
        // An absent result means setFaces is not called, and the engine runs without face support.
        if (!models.faceEncoder) return std::nullopt;
        std::shared_ptr<FaceEncoder> faceEncoder;
        try {
          faceEncoder = std::make_shared<FaceEncoder>(*models.faceEncoder);
        } catch (const std::exception&) {
          return std::nullopt;  // no face support
        }
        auto clusters = std::make_shared<FaceClusters>();
        std::vector<Catalog::FaceEmbedding> stored;
        try {
          // Unlike a broken encoder above, a failed read keeps face support: load then gets an
          // empty list. Exceptions not caught here come out of faces.get().
          stored = engine->catalog_->people().allFaceEmbeddings();
        } catch (const Catalog::CatalogError&) {
          // Empty clusters.
        }
        clusters->load(stored);
        return Indexer::Faces{faceEncoder, clusters};
      });

  // Needs textEncoder_, made above. If this throws, the destructor of the std::async future still
  // waits for the face task, so the locals that task refers to outlive it.
  engine->index_->setHubBank(hubBank(*engine->textEncoder_, folder / "hubbank.bin", models.textEncoder));
  // Unless read ahead, the counts are read once here off the main loop beside
  // the index load: from now on the catalog keeps them. Begun after the texts
  // read above, which takes the catalog's lock only for a moment as it starts.
  std::future<void> counted;
  if (!countsKept) {
    counted = std::async(std::launch::async, [&engine] {
      try {
        // Called for its effect on the catalog, which keeps the counts; the returned value is
        // dropped.
        engine->catalog_->countsByKind();
      } catch (const Catalog::CatalogError&) {
        // Read by the first status instead.
      }
    });
  }
  if (options.preload) {
    engine->index_->load(*engine->catalog_, *options.preload);
  } else {
    engine->index_->load(*engine->catalog_);
  }
  // Posted after the load because the looks are worked out from the index's rows. The queue allows
  // two threads, so this need not wait for the word match's read.
  if (options.readAhead) engine->aheadWork_.post([engine = engine.get()] { engine->looks().prepare(); });
#if QUORVIN_CHECKS_ON
  // Nothing writes yet: the rows are the catalog's live frames of the index's length.
  int64_t liveFrames = 0;
  engine->catalog_->items().allFrameBlobs([&](int64_t, int64_t, double, const void*, size_t bytes) {
    // Only blobs holding exactly embeddingDim() floats are tallied: for a dimension of 4, one of
    // 16 bytes adds 1 and one of 12 bytes adds 0.
    liveFrames += bytes / sizeof(float) == static_cast<size_t>(embeddingDim()) ? 1 : 0;
  });
  QUORVIN_DCHECK(engine->index_->count() == liveFrames);
#endif
  // Waits for the face task and rethrows what escaped it.
  if (std::optional<Indexer::Faces> found = faces.get()) engine->indexer_->setFaces(std::move(*found));
  engine->volumes_->refreshVolumes();
  // The future is valid only if the counting task was started, and get must not be called on an
  // invalid one. Waiting here also ends the task's use of the local engine pointer before the
  // function returns.
  if (counted.valid()) counted.get();
  return engine;
}

// The parts receive the engine while catalog_, index_ and indexer_ are still null, so their
// constructors may keep the reference but must not reach through it to those.
Engine::Engine()
    : volumes_(std::make_unique<Volumes>(*this)),
      trash_(std::make_unique<Trash>(*this)),
      people_(std::make_unique<People>(*this)),
      looks_(std::make_unique<Looks>(*this)),
      feedback_(std::make_unique<Feedback>(*this)) {}

// Defined here, where the part types are complete; the header only declares them, and unique_ptr
// needs the full type to delete. Members go in reverse order of declaration, so the work queues
// finish their tasks before the parts are destroyed.
Engine::~Engine() = default;

std::shared_ptr<const Engine::VolumeMap> Engine::volumeCache() const {
  // The lock covers only the copy of the pointer. A caller keeps reading its map unchanged even if
  // a refresh swaps in a new one meanwhile.
  MutexLock lock(volumeLock_);
  return volumeCache_;
}

std::unordered_set<int64_t> Engine::itemIDs(Look look) { return looks_->itemIDs(look); }

std::vector<SearchIndex::ZHit> Engine::applyLearning(const std::vector<SearchIndex::ZHit>& hits,
                                                     const std::vector<float>& query, const std::string& text,
                                                     const SearchIndex::Vectors& aspects,
                                                     const std::optional<std::unordered_set<int64_t>>& allowed) {
  return feedback_->applyLearning(hits, query, text, aspects, allowed);
}

void Engine::releaseIdleModels(double imageAfter, double textAfter) {
  // A scan that begins just after this test only costs a reload, as the model loads again on its
  // next use.
  if (!indexer_->isScanning()) imageEncoderRef_->releaseIfIdle(imageAfter);
  textEncoder_->releaseIfIdle(textAfter);
}

Engine::LoadedModels Engine::loadedModels() const {
  return LoadedModels{imageEncoderRef_->isLoaded(), textEncoder_->isLoaded()};
}

std::vector<Catalog::Frame> Engine::frames(const Catalog::Item& item) {
  try {
    return catalog_->items().frames(item.id);
  } catch (const Catalog::CatalogError&) {
    // A caller cannot tell a catalog error from an item that has no frames.
    return {};
  }
}

fs::path Engine::thumbnailPath(const Catalog::Item& item) const { return indexer_->thumbnailPath(item.id); }

}  // namespace quorvin

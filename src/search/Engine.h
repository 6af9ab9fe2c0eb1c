#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/ModelPaths.h"
#include "catalog/Catalog.h"
#include "platform/Image.h"
#include "platform/Mutex.h"
#include "platform/WorkQueue.h"
#include "search/Looks.h"
#include "search/QueryNormalizer.h"
#include "search/QueryUnderstanding.h"
#include "search/SearchIndex.h"

namespace quorvin {

class FolderWatcher;
class ImageEncoder;
class Indexer;
class TextEncoder;

// The one object through which the agent reaches the core: it builds and
// owns the catalog, the vector index, the indexer, the encoders and the query
// parsers, answers the searches and listings, and keeps the state of its parts
// by subject, reached through it (volumes(), trash(), people(), looks(),
// feedback()): thin views that run on this state under these locks.
// Locks: lookLock_ lookCache_/lookPrompts_ (before the index's lock); feedbackLock_ marks_; volumeLock_ the pointer
// to the immutable volume cache, swapped whole (readers copy it); watchLock_ folderWatchers_/watchedVolumes_;
// refreshLock_ is held for a whole refresh (before the others), so two refreshes never interleave.
class Engine {
 public:
  using Look = quorvin::Look;

  // The parts by subject (EngineVolumes.h, EngineTrash.h, EnginePeople.h,
  // EngineLooks.h, EngineFeedback.h).
  class Volumes;
  class Trash;
  class People;
  class Looks;
  class Feedback;

  // What the agent passes as is and tests vary.
  struct Options {
    int languageModelPort = 8766;
    QueryUnderstanding::Timings understandingTimings{};
    // Rows read ahead from the catalog file, taken when still current.
    std::shared_ptr<SearchIndex::Preload> preload;
    // The item counts and the word match's texts read ahead, taken when still
    // current (Catalog::adoptCounts, Catalog::prepareWordRows).
    std::shared_ptr<Catalog::CountsAhead> counts;
    // The word match's texts read on a thread of the engine's own from the
    // start of its build (Catalog::prepareWordRows), and the looks from the
    // index load on (Looks::prepare): a search that comes before they are
    // there waits only for them.
    bool readAhead = false;
  };

  // One listed or found item.
  struct Result {
    Catalog::Item item;
    std::optional<float> score;  // absent for listings without a query vector
    // How far the score stands above the mean of all indexed rows, in
    // standard deviations; with two or more aspects, blended with the
    // lowest aspect's. Raised by name and feedback boosts; kMatchedZ for a
    // name or person match; absent for listings.
    std::optional<float> z;
    double ts = -1;                         // the frame's position in seconds; -1 for a photo
    std::optional<Catalog::Volume> volume;  // from the volume cache
    bool byName = false;
    int64_t copies = 1;
    bool byPerson = false;
    bool operator==(const Result&) const = default;

    int64_t id() const { return item.id; }
    // The volume is known and mounted.
    bool isOnline() const;
    // The item's file while its volume is mounted; on the volume mounted at
    // "/" the relative path is the whole path.
    std::optional<std::filesystem::path> filePath() const;
  };

  // What a search or a listing admits; an absent member filters nothing.
  struct Filters {
    std::optional<Catalog::Kind> kind{};
    std::optional<std::string> source{};  // the source class
    std::optional<int64_t> person{};      // items that show this person
    std::optional<double> from{};         // modification times, both inclusive
    std::optional<double> to{};
    std::optional<std::string> volume{};
    std::optional<Catalog::DurationRange> duration{};
    std::optional<std::string> place{};
    std::optional<Look> look{};
    std::optional<std::string> format{};  // a format family, "other" or an extension
  };

  // A known person named in a query.
  struct NamedPerson {
    int64_t id = 0;
    std::string name;
    bool operator==(const NamedPerson&) const = default;
  };

  // The answer to one search.
  struct SearchOutput {
    std::vector<Result> results;                                     // best first
    std::optional<std::string> normalizedQuery;                      // when the search normalised the text into another
    std::optional<QueryUnderstanding::Understanding> understanding;  // the pruned slots it used
    std::optional<Catalog::Kind> kind;                               // given or inferred
    double elapsed = 0;                                              // seconds from the start of the search
    bool llmReady = false;
    std::vector<NamedPerson> people;
    bool operator==(const SearchOutput&) const = default;
  };

  // The people named in a query and what is left of it.
  struct NamedPeople {
    std::vector<NamedPerson> people;
    std::string rest;
    bool operator==(const NamedPeople&) const = default;
  };

  struct LoadedModels {
    bool image = false;
    bool text = false;
    bool operator==(const LoadedModels&) const = default;
  };

  // Limits and counts that come from outside are clamped to 0 … kMaxLimit
  // before any arithmetic.
  static constexpr int64_t kMaxLimit = 10'000;
  static int64_t clampedLimit(int64_t limit);

  // Builds the whole core, in order: catalog, image encoder, text encoder,
  // normaliser, query understanding (its server is looked for in the
  // background), indexer, speech recogniser, face support, hub bank, index
  // load, volume refresh. Blocks; run it away from the main thread. Throws
  // what the catalog (Catalog::CatalogError, std::filesystem::filesystem_error),
  // the image encoder and the text encoder (ONNXError, EncoderError,
  // TokenizerError), the hub bank (the text encoder's errors) or the index
  // load (Catalog::CatalogError) throw; a missing or broken face model,
  // speech tool or understanding cache only leaves that feature out.
  static std::shared_ptr<Engine> create(const std::filesystem::path& catalogPath, const ModelPaths& models);
  static std::shared_ptr<Engine> create(const std::filesystem::path& catalogPath, const ModelPaths& models,
                                        const Options& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The known volumes, the watched folders and exclusions.
  Volumes& volumes() const { return *volumes_; }
  // Vanished files, the trash and its purge.
  Trash& trash() const { return *trash_; }
  // People, their names, merges and suggestions.
  People& people() const { return *people_; }
  // The looks of the indexed items.
  Looks& looks() const { return *looks_; }
  // Feedback marks and the re-ranking by them.
  Feedback& feedback() const { return *feedback_; }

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
  std::filesystem::path thumbnailPath(const Catalog::Item& item) const;

  // The 30 hub-prompt embeddings, read from "hubbank.bin" at cachePath while
  // it fits the text model's file size, else embedded and written there.
  // Throws the text encoder's error (EngineHubBank.cpp).
  static SearchIndex::Vectors hubBank(TextEncoder& textEncoder, const std::filesystem::path& cachePath,
                                      const std::filesystem::path& modelPath);

  // Results, browsing and similar items (EngineResults.cpp). Every limit is
  // clamped (clampedLimit) first. These block on the catalog, the index and
  // (similar to an image) the image encoder; any thread may call them.

  // Listed results for the ids in their order: an id given twice gives two,
  // an id not in the catalog or in the trash none. Never throws.
  std::vector<Result> results(const std::vector<int64_t>& ids);
  // The items passing every filter but the person (and within `only` when
  // given) in the order; without a kind, no files of kind other. Throws
  // Catalog::CatalogError.
  std::vector<Result> browse(const Filters& filters, int64_t limit, Catalog::Order order,
                             const std::optional<std::unordered_set<int64_t>>& only);
  // Items whose frames look like the picture, leaving out `excluding` and its
  // copies; copies of one file fold into one result. Throws PreprocessError,
  // the image encoder's errors (ONNXError, EncoderError) and Catalog::CatalogError.
  std::vector<Result> similar(const Image& image, const std::optional<Catalog::Kind>& kind, int64_t limit,
                              const std::optional<int64_t>& excluding);
  // Items that look like the item's earliest frame, leaving out the item and
  // its copies; none for an item without frames. Throws Catalog::CatalogError.
  std::vector<Result> similar(int64_t toItem, const std::optional<Catalog::Kind>& kind, int64_t limit);

  // Text search (EngineSearch.cpp, EngineVisual.cpp). Blocking: it may wait
  // for the text model and for the language-model server (up to its request
  // time-out), so run it away from the main thread; several may run at once.

  // The answer to one query. Kind other: a word search over the paths of
  // other files (date, volume and format filters only). Otherwise the known
  // people named in the query restrict the results to items showing all of
  // them; a query of names and media words alone lists their newest items;
  // anything else takes the visual search; both ignore the format filter.
  // Throws Catalog::CatalogError and the text encoder's errors (ONNXError,
  // EncoderError).
  SearchOutput search(const std::string& query, const Filters& filters, int64_t limit, bool useLLM);
  // The text that search() with useLLM would send to the language model for
  // this query: absent when the search takes no visual road, the text is not
  // understandable, its reading is cached or the model is not ready. Asking
  // for it first (QueryUnderstanding::understand) away from the search
  // threads, and then searching without useLLM, answers as one search with
  // it: the reading is then cached, or there is none. Throws
  // Catalog::CatalogError.
  std::optional<std::string> unreadQuery(const std::string& query, const Filters& filters);
  // Reads the word match's texts ahead of the first search, which waits
  // for it if it comes meanwhile (Catalog::prepareWordRows); after
  // Options::readAhead, waits for that read. Blocking; a failure leaves
  // the reading to the first search. Texts read ahead in `ahead` are taken
  // when still current.
  void prepareWordMatch(Catalog::CountsAhead* ahead = nullptr);
  // The known people (at most 500, names of two characters or more) whose
  // folded name words occur in the folded query, longer names first, and the
  // rest of the query without their words and filler words; nobody and the
  // query unchanged when none occurs. Never throws.
  NamedPeople peopleNamed(const std::string& query);
  // The rest of the query holds media words alone: its named people's newest items are listed, unsearched.
  static bool namesOnly(const NamedPeople& named);
  // The items passing the date, volume, duration, place, look and format
  // filters (the others are not read); absent when none is given. Throws
  // Catalog::CatalogError.
  std::optional<std::unordered_set<int64_t>> window(const Filters& filters);
  // The query vector of a text: with the caption template unless it is off
  // (QUORVIN_TEMPLATE=0) or the first word is a no-template word. Throws the
  // text encoder's errors.
  std::vector<float> embedQuery(const std::string& text);

  // QUORVIN_NAME_BONUS (weight of a partial word match) and QUORVIN_TEMPLATE,
  // read once per process.
  static float nameBonus();
  static bool useTemplateDefault();
  // The whole text as a C-locale number; 0.6 when absent, not a number in
  // full, or not a finite float.
  static float nameBonusSetting(const char* value);
  // False exactly for "0".
  static bool templateSetting(const char* value);

 private:
  friend struct EngineTestAccess;

  using VolumeMap = std::map<std::string, Catalog::Volume>;

  struct LookCache {
    int64_t count = 0;  // the index's row count the scores belong to
    std::unordered_map<int64_t, std::vector<float>> scores;
    std::unordered_map<int64_t, Look> looks;  // of the scores
  };

  // Makes the parts; create() fills in the rest.
  Engine();

  // What each part is: a view of this engine, made with it and never copied.
  class Part {
   public:
    explicit Part(Engine& engine) : engine_(engine) {}
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

   protected:
    Engine& engine_;
  };

  // Results of one answer and the content hashes they stand for: a later
  // copy of a listed file only raises that result's copy count.
  class CopyTable {
   public:
    explicit CopyTable(std::vector<Result>& results) : results_(results) {}
    // Neither hash marker.
    static bool isReal(const std::string& hash) {
      return hash != Catalog::kHashMarkers.pending && hash != Catalog::kHashMarkers.none;
    }
    // True when a result already stands for the hash; it then counts one more copy.
    bool foldCopy(const std::string& hash);
    void append(Result result, const std::string& hash);

   private:
    std::vector<Result>& results_;
    std::unordered_map<std::string, size_t> positions_;
  };

  // The word matches of a query text: items matching every query word, as
  // results without their listing position (ts -1; read for the ones kept),
  // and the matched fraction of those matching only some.
  struct NameMatches {
    std::vector<Result> full;
    std::unordered_map<int64_t, float> partial;
  };

  // The live items of index hits and the content hashes of those hits, one
  // catalog read each. Throws Catalog::CatalogError.
  struct HitItems {
    std::unordered_map<int64_t, Catalog::Item> items;
    std::unordered_map<int64_t, std::string> hashes;
    const Catalog::Item* item(int64_t id) const;
  };
  HitItems readHits(const std::vector<SearchIndex::ZHit>& hits);
  // The hash of the id in the table; "" when it has none.
  static std::string hashIn(const std::unordered_map<int64_t, std::string>& hashes, int64_t id);
  // An index hit as a result: its raw score, z-score and frame position.
  static Result hitResult(const Catalog::Item& item, const SearchIndex::ZHit& hit, const VolumeMap& cache);

  // The result of an item listed without a query: its listing position and
  // its volume from the cache.
  Result listed(const Catalog::Item& item, const VolumeMap& cache);
  // The z given to an item found by its words or its people, above any
  // index hit's.
  static constexpr float kMatchedZ = 9.9f;
  // The result of an item found by its words: score 1, z kMatchedZ, ts -1 and its
  // volume from the cache.
  static Result nameResult(Catalog::Item item, const VolumeMap& cache);
  static double secondsSince(std::chrono::steady_clock::time_point t0);
  // A video's earliest frame position (0 without frames or on a catalog
  // error); -1 for every other kind.
  double listingPosition(const Catalog::Item& item);
  // The set narrowed to the ids also in `with`; `with` itself when the set is absent.
  static void narrow(std::optional<std::unordered_set<int64_t>>& set, const std::unordered_set<int64_t>& with);
  static std::optional<Catalog::Volume> volumeIn(const VolumeMap& cache, const std::string& uuid);
  std::vector<Result> similar(const std::vector<float>& vector, const std::optional<Catalog::Kind>& kind, int64_t limit,
                              const std::optional<int64_t>& excluding);

  // The visual road of search: the filters' person is already in personIDs.
  SearchOutput visualSearch(const std::string& text, const Filters& filters, int64_t limit, bool useLLM,
                            const std::optional<std::unordered_set<int64_t>>& personIDs,
                            std::chrono::steady_clock::time_point t0);
  // What the visual search makes of a query text before it searches.
  struct VisualQuery {
    std::string normalized;                                       // after the kind hint
    std::optional<QueryUnderstanding::Understanding> understood;  // pruned
    std::optional<Catalog::Kind> kind;                            // given, hinted or understood
    std::string embedText;                                        // the canonical text of a scene, else normalized
    SearchIndex::Vectors aspects;
    std::vector<float> vector;  // of embedText
  };
  VisualQuery visualQuery(const std::string& text, const std::optional<Catalog::Kind>& kind, bool useLLM);
  // The items the source, the people and the window (look included) admit;
  // absent when none narrows them.
  std::optional<std::unordered_set<int64_t>> allowedItems(const Filters& filters,
                                                          const std::optional<std::unordered_set<int64_t>>& personIDs);
  // Appends the full word matches that `allowed` admits, one per content and
  // at most `limit`, and returns the ids of all those admitted.
  std::unordered_set<int64_t> appendWordMatches(std::vector<Result>& full,
                                                const std::optional<std::unordered_set<int64_t>>& allowed,
                                                int64_t limit, CopyTable& copies, const std::vector<Result>& answer);
  // The index hits of the query within `allowed`, more than `limit`.
  std::vector<SearchIndex::ZHit> indexHits(const VisualQuery& query, int64_t limit,
                                           const std::optional<std::unordered_set<int64_t>>& allowed);
  // The index hits raised by partial word matches and re-ranked by the
  // stored marks.
  std::vector<SearchIndex::ZHit> rankedHits(std::vector<SearchIndex::ZHit> hits, const VisualQuery& query,
                                            const std::optional<std::unordered_set<int64_t>>& allowed,
                                            const std::unordered_map<int64_t, float>& partial);
  // Appends the hits that pass the kind, the source and `allowed` and are no
  // word match, one per content, until the answer holds `limit`.
  void appendHits(const std::vector<SearchIndex::ZHit>& hits, const VisualQuery& query,
                  const std::optional<std::string>& source, const std::optional<std::unordered_set<int64_t>>& allowed,
                  const std::unordered_set<int64_t>& matchedIDs, int64_t limit, const VolumeMap& cache,
                  CopyTable& copies, const std::vector<Result>& answer);
  NameMatches nameMatches(const std::string& text, const std::optional<Catalog::Kind>& kind, int64_t limit,
                          const std::optional<std::string>& source, const VolumeMap& cache);
  // A stored mark and the content words of its query.
  struct LearnedMark {
    Catalog::Feedback mark;
    std::set<std::string> words;
  };
  using LearnedMarks = std::vector<LearnedMark>;
  // What the search asks of the looks and of the feedback: looks().itemIDs
  // and feedback().applyLearning.
  std::unordered_set<int64_t> itemIDs(Look look);
  std::vector<SearchIndex::ZHit> applyLearning(const std::vector<SearchIndex::ZHit>& hits,
                                               const std::vector<float>& query, const std::string& text,
                                               const SearchIndex::Vectors& aspects,
                                               const std::optional<std::unordered_set<int64_t>>& allowed);

  // The cache as it is now; a later refresh replaces it, never changes it.
  std::shared_ptr<const VolumeMap> volumeCache() const;

  std::shared_ptr<Catalog> catalog_;
  std::shared_ptr<SearchIndex> index_;
  std::shared_ptr<Indexer> indexer_;
  QueryNormalizer normalizer_;
  std::unique_ptr<QueryUnderstanding> understanding_;
  std::shared_ptr<TextEncoder> textEncoder_;
  std::optional<LookCache> lookCache_ QUORVIN_GUARDED_BY(lookLock_);
  std::optional<std::vector<SearchIndex::Vectors>> lookPrompts_ QUORVIN_GUARDED_BY(lookLock_);
  Mutex lookLock_;
  std::shared_ptr<ImageEncoder> imageEncoderRef_;
  std::map<std::string, std::unique_ptr<FolderWatcher>> folderWatchers_ QUORVIN_GUARDED_BY(watchLock_);
  std::map<std::string, std::string> watchedVolumes_ QUORVIN_GUARDED_BY(watchLock_);  // watched folder -> its volume id
  Mutex watchLock_;
  std::shared_ptr<const VolumeMap> volumeCache_ QUORVIN_GUARDED_BY(volumeLock_) = std::make_shared<const VolumeMap>();
  mutable Mutex volumeLock_;
  std::shared_ptr<const LearnedMarks> marks_ QUORVIN_GUARDED_BY(feedbackLock_);  // null until read
  Mutex feedbackLock_;
  Mutex refreshLock_;

  // The parts, made with the engine; the tasks of the work queues below use them.
  std::unique_ptr<Volumes> volumes_;
  std::unique_ptr<Trash> trash_;
  std::unique_ptr<People> people_;
  std::unique_ptr<Looks> looks_;
  std::unique_ptr<Feedback> feedback_;

  // Declared last, so they are joined before what their tasks use goes.
  std::atomic<bool> refreshAsked_{false};  // a refresh is queued and has not begun
  WorkQueue refreshWork_{"quorvin.volumes", 1};
  WorkQueue watchWork_{"quorvin.watch", 1};
  WorkQueue aheadWork_{"quorvin.ahead", 2};  // Options::readAhead
};

}  // namespace quorvin

template <>
struct std::hash<quorvin::Engine::Result> {
  size_t operator()(const quorvin::Engine::Result& result) const noexcept;
};

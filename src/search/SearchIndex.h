#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalog/CatalogRecords.h"
#include "indexer/FrameIndex.h"
#include "platform/Mutex.h"
#include "search/RowProducts.h"

namespace quorvin {

class Catalog;

// Every frame embedding of the live items as one row-major float matrix,
// scored against query vectors by a scanning thread of its own that passes
// over the matrix in segments (RowProducts): a search that arrives while a
// pass runs cuts the segment short and joins the pass at the next block,
// and is done once the scan has come round to where it joined, so searches
// at once share the matrix's reads.
// Lock: lock_ (not recursive) guards the rows and their version, hub values,
// bank, dimension and the search scratch, held by the scanner while any
// search of its session is scanned or ranked; passLock_ guards the waiting
// searches, each search's stage, the ranking count, the spare scratch and
// the scanner's stop flag (taken after lock_, never before it); count_,
// writers_ (writers waiting for or holding lock_), fewAsking_,
// scannerAsking_, joinCut_ and hubWeight_ are atomics used without it.
class SearchIndex final : public FrameIndex {
 public:
  // One hit of search: score is the raw score after the hub correction.
  struct RawHit {
    int64_t itemID = 0;
    int64_t frameID = 0;
    double ts = 0;
    float score = 0;
    bool operator==(const RawHit&) const = default;
  };

  // One hit of searchZ, ranked by z.
  struct ZHit {
    int64_t itemID = 0;
    int64_t frameID = 0;
    double ts = 0;
    float score = 0;
    float z = 0;
    bool operator==(const ZHit&) const = default;
  };

  // Asked for the item id of each row that may be among the hits, while the
  // lock is held: it must not call the index. An empty function admits
  // every item.
  using Filter = std::function<bool(int64_t itemID)>;
  using Vectors = std::vector<std::vector<float>>;

  // The generic captions whose embeddings make the hub bank, in bank order.
  static const std::vector<std::string>& hubPrompts();

  // QUORVIN_HUB_WEIGHT read once per process (hubWeightSetting of it).
  static float defaultHubWeight();
  // The whole text as a C-locale float; 1.0 when absent, not a number in
  // full (leading blanks or trailing characters) or not finite.
  static float hubWeightSetting(const char* value);

  // The live frames of a catalog file read ahead, on read-only connections
  // and threads of their own (a large file in two parts at once), while the
  // start-up checks the file; taken by load only when no connection has
  // written to the file since.
  class Preload {
   public:
    explicit Preload(const std::filesystem::path& file);
    // The same, reading a file of at least `framesInParts` frames in two
    // parts at once.
    Preload(const std::filesystem::path& file, int64_t framesInParts);
    Preload(const Preload&) = delete;
    Preload& operator=(const Preload&) = delete;
    // Stops a read still going and waits for its thread.
    ~Preload();
    // Waits for the read to end.
    void wait();

   private:
    friend class SearchIndex;
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
  };

  // Empty, with the current embeddingDim as its dimension (load takes it
  // anew).
  SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;
  // Stops the scanning thread (no search may be running).
  ~SearchIndex() override;

  // Stores the bank and recomputes every row's hub value. A bank whose
  // vectors differ in length, or (with rows present) differ from the
  // dimension, is refused and changes nothing.
  void setHubBank(Vectors bank);
  // A copy of the stored bank.
  Vectors hubBank() const;
  // Recomputes the rows' hub values from the stored bank: each row's mean
  // dot product with the bank minus the mean of that over all rows.
  void recomputeHub();

  // Replaces all rows by the frames of the live items of the catalog; frames
  // whose length differs from embeddingDim are left out. The catalog is read
  // without the lock, so searches go on over the old rows meanwhile. Throws
  // the catalog's error and then leaves the index unchanged.
  void load(Catalog& catalog);
  // The same, taking the preload's rows instead when its read succeeded and
  // the file is unchanged since (its read is waited for).
  void load(Catalog& catalog, Preload& preload);
  // Adds one row per frame under itemID (the frames' own item ids are not
  // read). A frame whose length differs from the dimension is left out.
  void append(int64_t itemID, const std::vector<CatalogRecords::Frame>& frames) override;
  // Drops every row of the item.
  void remove(int64_t itemID) override;
  // Drops every row of the items in one pass; slots are renumbered as one
  // remove per item in the given order would.
  void remove(const std::vector<int64_t>& itemIDs);

  // At most k hits, one per item admitted by the filter (its row of highest
  // z), best first. Two or more aspect vectors blend in the lowest of their
  // z-scores; a single one is ignored. A query, or a used aspect vector, of
  // another length than the dimension gives no hits.
  std::vector<ZHit> searchZ(const std::vector<float>& query, const Vectors& aspects, int64_t k,
                            const Filter& filter = {}) const;
  // As searchZ without aspects, ranked by the corrected raw score.
  std::vector<RawHit> search(const std::vector<float>& query, int64_t k, const Filter& filter = {}) const;
  // Per item, for each group, the mean over its rows of the row's best dot
  // product with the group's vectors (at least -1). Empty when the index has
  // no rows, there are no vectors, or any vector's length differs. Scored in
  // steps of rows with the lock let go between two, where searches and the
  // scoring of a few items asking for the rows go first (for kAskersFirst at
  // most a step); rows changed between two steps make it start again,
  // holding the rows throughout.
  std::unordered_map<int64_t, std::vector<float>> groupScores(const std::vector<Vectors>& groups) const;
  // The same for the listed items only, from their own rows: each item of
  // the index among them has the scores groupScores gives it; the others
  // have none.
  std::unordered_map<int64_t, std::vector<float>> groupScores(const std::vector<Vectors>& groups,
                                                              const std::vector<int64_t>& itemIDs) const;

  // The number of rows; read without the lock.
  int64_t count() const { return count_.load(); }
  float hubWeight() const { return hubWeight_.load(); }
  void setHubWeight(float weight) { hubWeight_.store(weight); }

 private:
  friend struct SearchIndexTestAccess;

  // Floats in one malloc block grown by realloc, which moves a large block
  // by remapping its pages rather than copying it.
  class FloatBuffer {
   public:
    FloatBuffer();
    FloatBuffer(FloatBuffer&& other) noexcept;
    FloatBuffer& operator=(FloatBuffer&& other) noexcept;
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    ~FloatBuffer();
    void append(const float* values, size_t n);
    // n floats copied from bytes that need not be aligned.
    void appendBytes(const void* bytes, size_t n);
    void resize(size_t n);  // only to shrink
    // Room for n floats in all, in one block the kernel may back with large
    // pages; a large block's pages are faulted in on threads of their own
    // while it is filled.
    void reserve(size_t n);
    // The same for a block filled by several threads at once, each from one
    // of `fronts` (floats from the start, the first 0, increasing) up with
    // writeAt; none writes below another's front.
    void reserve(size_t n, const std::vector<size_t>& fronts);
    // n floats copied to float `at` of the reserved room by the thread
    // filling that part; `writable` is that thread's own mark (0 at first).
    // Throws std::length_error past the room.
    void writeAt(size_t at, const void* bytes, size_t n, size_t& writable);
    // Once every filling thread is done: the first n floats are the data.
    void finishWrites(size_t n);
    const float* data() const { return data_; }
    float* data() { return data_; }
    size_t size() const { return size_; }

   private:
    class FaultAhead;
    float* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::unique_ptr<FaultAhead> ahead_;  // ended before the block is freed or moved
    size_t writable_ = 0;                // with ahead_: the bytes appends may write without a claim
    // Tests only: called on a fault-in thread before it takes each chunk,
    // and the wait for all of them.
    std::function<void(size_t from)> beforeFaultChunk_;
    void waitForFaultIn();
    friend struct SearchIndexTestAccess;
  };

  // The rows, each with its item's slot: slots are dense (0 up to the number
  // of items), slotItems[slot] is the slot's item and slotOf the reverse, so
  // a search keeps each item's best row in a plain array.
  struct Rows {
    FloatBuffer matrix;
    std::vector<int64_t> itemIDs;
    std::vector<int64_t> frameIDs;
    std::vector<double> tss;
    std::vector<int32_t> slots;
    std::vector<int64_t> slotItems;
    std::unordered_map<int64_t, int32_t> slotOf;
    void add(int64_t itemID, int64_t frameID, double ts, const std::vector<float>& embedding);
    // One row of `dim` floats read from stored little-endian bytes.
    void add(int64_t itemID, int64_t frameID, double ts, const void* bytes, size_t dim);
    // Room for `rows` rows of `dim` floats.
    void reserve(size_t rows, size_t dim);
    // Room for `rows` rows of `dim` floats read in two parts at once, the
    // second written from row `secondFirst` on.
    void reserveParts(size_t rows, size_t dim, size_t secondFirst);
    // One row read from stored bytes, written at row `at` by the thread
    // filling its part (`writable` is that thread's mark); no slot yet.
    void place(size_t at, int64_t itemID, int64_t frameID, double ts, const void* bytes, size_t dim,
               size_t& writable);
    // After both parts: the second part's rows moved down behind the first
    // part's, and each row's slot given in row order as add gives it.
    void closeParts(size_t firstRows, size_t secondFirst, size_t secondRows, size_t dim);
  };

  // Fills the rows with the frames of `dim` floats that read(sized, add)
  // hands over: the matrix sized once from the count given to sized, each
  // blob copied into its place.
  template <class Read>
  static void readRows(Rows& rows, int64_t dim, Read read);
  // Takes the rows, with the dimension they were read for.
  void adopt(Rows& fresh, int64_t dim) QUORVIN_EXCLUDES(lock_);
  bool bankFits() const QUORVIN_REQUIRES(lock_);
  bool canScore() const QUORVIN_REQUIRES(lock_);
  // The mean dot product with the bank of n rows from row `first`.
  std::vector<float> hubScores(size_t first, size_t n) const QUORVIN_REQUIRES(lock_);
  void recomputeHubLocked() QUORVIN_REQUIRES(lock_);
  // A vector's mean and population deviation (plus a floor) over the rows.
  struct Moments {
    float mean = 0;
    float deviation = 0;
  };
  // One search's scores, per-block sums, per-group highs, z values, moments
  // and best rows per item, kept between
  // searches so their pages are not faulted in again each time.
  struct Scratch {
    std::vector<float> scores;
    std::vector<double> sums;  // vector j, block b: sum at [(j * blocks + b) * 2], squares after it
    std::vector<float> highs;  // a search of one vector, group g: the group's highest score at [g]
    std::vector<float> z;
    std::vector<Moments> moments;
    std::vector<int32_t> best;  // per slot, the item's best row ranked so far; -1 between searches
  };
  // Rows per group whose highest value the ranking knows, so that it passes
  // over the groups that cannot reach the first k hits.
  static constexpr size_t kRankRows = 64;
  // The groups of kRankRows rows that `rows` rows make, the last one short.
  static constexpr size_t rankGroups(size_t rows) { return (rows + kRankRows - 1) / kRankRows; }
  // One search of search or searchZ, waiting for the scan, being scanned or
  // ranking its hits. stage and blocksLeft are read and written under
  // passLock_; the rest belongs to the search's own thread, except what the
  // scanner sets before it marks the search scored.
  struct Query {
    enum class Stage { waiting, scanning, scored, finished };
    std::vector<const std::vector<float>*> vectors;  // the query, then the blended aspects
    bool byZ = true;                                 // searchZ's ranking, else search's
    int64_t k = 0;
    const Filter* filter = nullptr;
    Stage stage = Stage::waiting;
    size_t blocksLeft = 0;
    bool scorable = false;
    std::unique_ptr<Scratch> scratch;
    std::exception_ptr error;
    std::vector<ZHit> zHits;
    std::vector<RawHit> rawHits;
  };
  // The most vectors scanned at once: a search of more still runs, alone.
  static constexpr size_t kPassVectors = 48;
  // The segments of a pass, the most blocks scored between two looks for
  // writers; a search arriving meanwhile cuts the segment short.
  static constexpr size_t kSegments = 8;
  // The fewest blocks of rows in a segment, so that a segment is worth
  // waking the row-products threads for.
  static constexpr size_t kSegmentBlocks = 32;
  // Queues the query for the scanner, waits until it is scored and ranks
  // its hits.
  void run(Query& query) const QUORVIN_EXCLUDES(lock_, passLock_);
  // The scanning thread: a session over the rows whenever searches wait.
  void scan() const QUORVIN_EXCLUDES(lock_, passLock_);
  // Scans segment after segment for the searches of the session, letting
  // waiting ones in at each segment and at each cut, until none is left to
  // scan or rank.
  void session() const QUORVIN_REQUIRES(lock_) QUORVIN_EXCLUDES(passLock_);
  // Moves waiting searches into the scan (each for all `blocks` blocks from
  // the next one scored), as many as fit kPassVectors; one that cannot be
  // scored is marked scored.
  bool admit(std::vector<Query*>& active, size_t blocks) const QUORVIN_REQUIRES(lock_, passLock_);
  // Each row's product with every vector of the active searches minus the
  // hub correction, for the blocks of one segment from firstBlock, fewer
  // when joinCut_ is set meanwhile: a search's vector j has its scores at
  // scratch->scores[j * rows ...] and its per-block sums beside. Returns the
  // blocks scored, the first ones of the segment.
  size_t scoreSegment(const std::vector<Query*>& active, size_t firstBlock, size_t endBlock, size_t blocks) const
      QUORVIN_REQUIRES(lock_);
  // A scanned search's moments from its per-block sums, in block order.
  void takeMoments(Query& query, size_t blocks) const QUORVIN_REQUIRES(lock_);
  // A scored query's hits from its scores (rank), a failure kept in its
  // error.
  void finish(Query& query) const QUORVIN_REQUIRES(lock_);
  void rank(Query& query) const QUORVIN_REQUIRES(lock_);
  // Each admitted item's best row by value (one per row; a later row wins
  // only when strictly greater), the first k of them, highest first:
  // exactly as over every row, though groups of kRankRows rows are taken
  // highest reach first for a start and then in row order, and those whose
  // reach (no row's value above it) stays below k items' values are passed
  // over. fill(from, to) is called for each group taken before its rows'
  // values are read.
  template <class Fill>
  std::vector<int32_t> ranked(const float* value, const std::vector<float>& reach, Fill fill, int64_t k,
                              const Filter& filter, Scratch& scratch) const QUORVIN_REQUIRES(lock_);

  // The vectors of groups one after another, and one past each group's last.
  struct GroupVectors {
    explicit GroupVectors(const std::vector<Vectors>& groups);
    std::vector<const std::vector<float>*> vectors;
    std::vector<size_t> ends;
  };
  // The rows in one step of groupScores: enough for every row-products
  // thread, few enough that an asker for the rows waits little for a step.
  static constexpr size_t kGroupStepRows = 16 * RowProducts::kBlockRows;
  // How long groupScores lets askers for the rows go first between two steps.
  static constexpr std::chrono::milliseconds kAskersFirst{100};
  // Whether the groups can be scored over the rows.
  bool scoresGroups(const GroupVectors& groups) const QUORVIN_REQUIRES(lock_);
  // Each of `count` rows' highest product per group (at least -1), into
  // highests[row * groups + group].
  void groupHighests(const GroupVectors& groups, const std::vector<float>& packedVectors, const float* rows,
                     size_t count, float* highests) const QUORVIN_REQUIRES(lock_);
  // Per slot's item, the sums per group of its rows' highests, in row order,
  // and its rows' count.
  struct GroupSums {
    size_t groups = 0;
    std::vector<int64_t> slotItems;
    std::vector<float> sums;  // slot s, group g: at [s * groups + g]
    std::vector<int64_t> rowCounts;
    // Per item, its means per group.
    std::unordered_map<int64_t, std::vector<float>> means() const;
  };
  // rowSlots[row] is the row's slot.
  static GroupSums groupSums(const std::vector<float>& highests, size_t g, const std::vector<int32_t>& rowSlots,
                             std::vector<int64_t> slotItems);
  // Waits while searches or scorings of a few items ask for the rows, for
  // kAskersFirst at most.
  void letAskersIn() const QUORVIN_EXCLUDES(lock_, passLock_);
  // groupScores' sums; none when the rows changed between two steps, which
  // `throughout` (the rows held from start to end, as a writer) rules out.
  std::optional<GroupSums> groupScoresInSteps(const GroupVectors& groups, bool throughout) const
      QUORVIN_EXCLUDES(lock_);

  // Counts a writer from before it asks for lock_ until it lets it go, so
  // the scanner lets it in between two sessions.
  class WriterNote {
   public:
    // A scanner that has waited its turn and now asks for the rows goes
    // first: without that, a stream of writes could keep it out for good.
    explicit WriterNote(const SearchIndex& index) : writers_(index.writers_) {
      while (index.scannerAsking_.load()) std::this_thread::yield();
      writers_.fetch_add(1);
    }
    ~WriterNote() { writers_.fetch_sub(1); }
    WriterNote(const WriterNote&) = delete;
    WriterNote& operator=(const WriterNote&) = delete;

   private:
    std::atomic<int>& writers_;
  };

  mutable Mutex lock_;
  Rows rows_ QUORVIN_GUARDED_BY(lock_);
  mutable Mutex passLock_;
  mutable std::condition_variable work_;    // searches waiting or done ranking: to the scanner
  mutable std::condition_variable scored_;  // searches scored: to their threads
  mutable std::vector<Query*> waiting_ QUORVIN_GUARDED_BY(passLock_);
  // Scored searches still ranking their hits over the rows.
  mutable size_t ranking_ QUORVIN_GUARDED_BY(passLock_) = 0;
  mutable std::vector<std::unique_ptr<Scratch>> spare_ QUORVIN_GUARDED_BY(passLock_);
  mutable bool stop_ QUORVIN_GUARDED_BY(passLock_) = false;
  // Called by the scanner after each segment, or part of one cut short,
  // with lock_ held; called after each block scored, on the thread that
  // scored it; and the fewest blocks in a segment (all set by tests before
  // any search).
  std::function<void(size_t segment)> afterSegment_;
  std::function<void(size_t block)> afterBlock_;
  size_t segmentBlocks_ = kSegmentBlocks;
  // Called by groupScores between two steps with no lock held, and the rows
  // of a step (both set by tests before any call).
  std::function<void(size_t step)> betweenGroupSteps_;
  size_t groupStepRows_ = kGroupStepRows;
  mutable std::atomic<int> writers_{0};
  // Scorings of a few items waiting for lock_.
  mutable std::atomic<int> fewAsking_{0};
  mutable std::atomic<bool> scannerAsking_{false};
  // Set by a search as it starts waiting, so that the segment being scored
  // ends after the blocks already taken; cleared by the scanner as it lets
  // searches in.
  mutable std::atomic<bool> joinCut_{false};
  mutable std::thread scanner_ QUORVIN_GUARDED_BY(passLock_);
  std::vector<float> hub_ QUORVIN_GUARDED_BY(lock_);
  Vectors hubBank_ QUORVIN_GUARDED_BY(lock_);
  // The mean hub score subtracted at the last recompute; appended rows are
  // centred by it too.
  float hubMean_ QUORVIN_GUARDED_BY(lock_) = 0;
  int64_t dim_ QUORVIN_GUARDED_BY(lock_) = 0;
  // Changed by every change of the rows.
  uint64_t rowsVersion_ QUORVIN_GUARDED_BY(lock_) = 0;
  std::atomic<int64_t> count_{0};
  std::atomic<float> hubWeight_;
};

}  // namespace quorvin

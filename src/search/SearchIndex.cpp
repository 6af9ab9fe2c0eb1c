#include "search/SearchIndex.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "analysis/Encoders.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "platform/CPUTopology.h"
#include "platform/PlainText.h"
#include "search/RowProducts.h"

namespace quorvin {

namespace {

constexpr float kAspectWeight = 0.65f;
constexpr float kQueryWeight = 0.35f;
constexpr float kDeviationFloor = 1e-6f;
constexpr float kGroupFloor = -1.0f;
// The large page size the matrix is aligned to.
constexpr size_t kLargePage = size_t{2} << 20;

// The fewest bytes whose pages are worth faulting in on several threads.
constexpr size_t kParallelFaultBytes = size_t{64} << 20;
// The bytes a fault-in thread takes at a time.
constexpr size_t kFaultChunk = kLargePage;

// Orders NaN below every number, so comparisons and sorts stay well defined.
inline float rankOf(float value) { return std::isnan(value) ? -std::numeric_limits<float>::infinity() : value; }

// The highest of each group of `groupRows` of the `count` values (the last
// group short) into high[group]; NaN for a group holding NaN, so that it is
// always ranked.
void groupHighs(const float* values, size_t count, size_t groupRows, float* high) {
  for (size_t from = 0, group = 0; from < count; from += groupRows, ++group) {
    const size_t to = std::min(count, from + groupRows);
    float highest = -std::numeric_limits<float>::infinity();
    bool unordered = false;
    for (size_t r = from; r < to; ++r) {
      unordered = unordered || std::isnan(values[r]);
      highest = values[r] > highest ? values[r] : highest;
    }
    high[group] = unordered ? std::numeric_limits<float>::quiet_NaN() : highest;
  }
}

// The vectors one after another, each `dim` floats.
std::vector<float> packed(const std::vector<const std::vector<float>*>& vectors, size_t dim) {
  std::vector<float> out;
  out.reserve(vectors.size() * dim);
  for (const auto* v : vectors) out.insert(out.end(), v->begin(), v->end());
  return out;
}

}  // namespace

// ---- settings and prompts

const std::vector<std::string>& SearchIndex::hubPrompts() {
  static const std::vector<std::string> prompts = {
      "sebuah foto", "foto seseorang", "pemandangan",   "benda",   "sebuah video", "tangkapan layar",
      "logo",        "teks",           "hewan",         "makanan", "kota",         "alam",
      "orang-orang", "kendaraan",      "bangunan",      "abstrak", "warna",        "cahaya",
      "malam",       "siang",          "cahaya blur",   "bokeh",   "efek cahaya",  "lensa flare",
      "latar gelap", "tekstur",        "gradasi warna", "noise",   "glitch",       "layar hitam"};
  return prompts;
}

float SearchIndex::hubWeightSetting(const char* value) {
  if (value == nullptr) return 1.0f;
  return parseFiniteFloat(value).value_or(1.0f);
}

float SearchIndex::defaultHubWeight() {
  static const float weight = hubWeightSetting(std::getenv("QUORVIN_HUB_WEIGHT"));
  return weight;
}

// ---- storage

// No lock: each chunk of the block has an atomic state, so that it is
// written first either by a filling thread (each from its front up) or by
// one of these threads (from the back of each part down); a filling thread
// that reaches a chunk of theirs waits until it is in, and the owner ends
// them before it frees the block.
class SearchIndex::FloatBuffer::FaultAhead {
 public:
  // `fronts`: the bytes where the filling threads begin, the first 0, in
  // increasing order.
  FaultAhead(char* block, size_t bytes, const std::vector<size_t>& fronts, size_t threads,
             std::function<void(size_t from)> beforeChunk)
      : block_(block),
        chunks_(bytes / kFaultChunk),
        states_(std::make_unique<std::atomic<uint8_t>[]>(chunks_)),
        beforeChunk_(std::move(beforeChunk)) {
    for (size_t front : fronts) {
      const size_t chunk = front / kFaultChunk;
      if (chunk >= chunks_ || (!partFirst_.empty() && chunk <= partFirst_.back())) continue;
      partFirst_.push_back(chunk);
      // A filling thread's first chunk may end its neighbour's part.
      states_[chunk].store(kFilling, std::memory_order_relaxed);
    }
    cursors_ = std::make_unique<std::atomic<int64_t>[]>(partFirst_.size());
    for (size_t part = 0; part < partFirst_.size(); ++part) {
      const size_t end = part + 1 < partFirst_.size() ? partFirst_[part + 1] : chunks_;
      cursors_[part].store(static_cast<int64_t>(end) - 1, std::memory_order_relaxed);
    }
    for (size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this, t] { run(t); });
      } catch (const std::system_error&) {
        break;  // fewer threads: the filling threads fault in what is left
      }
    }
  }
  ~FaultAhead() {
    stop_.store(true, std::memory_order_relaxed);
    wait();
  }
  FaultAhead(const FaultAhead&) = delete;
  FaultAhead& operator=(const FaultAhead&) = delete;

  // Called by a filling thread before it writes the bytes [from, to): the
  // chunks they touch are its own or in. Returns the end of the last chunk.
  size_t claim(size_t from, size_t to) {
    const size_t last = std::min(chunks_, (to + kFaultChunk - 1) / kFaultChunk);
    for (size_t chunk = from / kFaultChunk; chunk < last; ++chunk) {
      uint8_t state = kFree;
      if (states_[chunk].compare_exchange_strong(state, kFilling, std::memory_order_acquire)) continue;
      while (state == kFaulting) {
        states_[chunk].wait(kFaulting, std::memory_order_acquire);
        state = states_[chunk].load(std::memory_order_acquire);
      }
    }
    return last * kFaultChunk;
  }
  // Until every chunk is in.
  void wait() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  static constexpr uint8_t kFree = 0, kFilling = 1, kFaulting = 2, kIn = 3;

  // Chunk after chunk from the back of each part, starting with the part
  // of this thread's number, each page written once so that the kernel
  // clears it here; a part ends for these threads where its filler is.
  void run(size_t first) {
    const size_t parts = partFirst_.size();
    for (size_t tried = 0; tried < parts && !stop_.load(std::memory_order_relaxed);) {
      const size_t part = (first + tried) % parts;
      const int64_t chunk = cursors_[part].fetch_sub(1, std::memory_order_relaxed);
      uint8_t state = kFree;
      if (chunk < static_cast<int64_t>(partFirst_[part]) ||
          !states_[chunk].compare_exchange_strong(state, kFaulting, std::memory_order_relaxed)) {
        ++tried;
        continue;
      }
      const size_t from = static_cast<size_t>(chunk) * kFaultChunk;
      if (beforeChunk_) beforeChunk_(from);
      for (size_t at = from; at < from + kFaultChunk; at += 4096) static_cast<volatile char*>(block_)[at] = 0;
      states_[chunk].store(kIn, std::memory_order_release);
      states_[chunk].notify_all();
    }
  }

  char* const block_;
  const size_t chunks_;
  const std::unique_ptr<std::atomic<uint8_t>[]> states_;
  std::vector<size_t> partFirst_;                   // each part's first chunk
  std::unique_ptr<std::atomic<int64_t>[]> cursors_;  // each part's next chunk from the back
  std::atomic<bool> stop_{false};
  const std::function<void(size_t from)> beforeChunk_;
  std::vector<std::thread> threads_;
};

SearchIndex::FloatBuffer::FloatBuffer() = default;

SearchIndex::FloatBuffer::FloatBuffer(FloatBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      ahead_(std::move(other.ahead_)),
      writable_(std::exchange(other.writable_, 0)) {}

SearchIndex::FloatBuffer& SearchIndex::FloatBuffer::operator=(FloatBuffer&& other) noexcept {
  if (this != &other) {
    ahead_.reset();
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    ahead_ = std::move(other.ahead_);
    writable_ = std::exchange(other.writable_, 0);
  }
  return *this;
}

SearchIndex::FloatBuffer::~FloatBuffer() {
  ahead_.reset();
  std::free(data_);
}

void SearchIndex::FloatBuffer::waitForFaultIn() {
  if (ahead_) ahead_->wait();
}

void SearchIndex::FloatBuffer::append(const float* values, size_t n) { appendBytes(values, n); }

void SearchIndex::FloatBuffer::appendBytes(const void* values, size_t n) {
  if (n == 0) return;
  const size_t needed = size_ + n;
  if (needed > capacity_) {
    const size_t grown = std::max(needed, capacity_ > SIZE_MAX / 8 ? needed : capacity_ * 2);
    ahead_.reset();  // the block may move
    void* block = std::realloc(data_, grown * sizeof(float));
    if (block == nullptr) throw std::bad_alloc();
    data_ = static_cast<float*>(block);
    capacity_ = grown;
  }
  if (ahead_ && needed * sizeof(float) > writable_) writable_ = ahead_->claim(size_ * sizeof(float), needed * sizeof(float));
  std::memcpy(data_ + size_, values, n * sizeof(float));
  size_ = needed;
}

void SearchIndex::FloatBuffer::resize(size_t n) { size_ = std::min(n, size_); }

void SearchIndex::FloatBuffer::writeAt(size_t at, const void* bytes, size_t n, size_t& writable) {
  if (at > capacity_ || n > capacity_ - at) throw std::length_error("write past the reserved floats");
  const size_t end = (at + n) * sizeof(float);
  if (ahead_ && end > writable) writable = ahead_->claim(at * sizeof(float), end);
  std::memcpy(data_ + at, bytes, n * sizeof(float));
}

void SearchIndex::FloatBuffer::finishWrites(size_t n) {
  ahead_.reset();
  size_ = std::min(n, capacity_);
}

void SearchIndex::FloatBuffer::reserve(size_t n) { reserve(n, {0}); }

void SearchIndex::FloatBuffer::reserve(size_t n, const std::vector<size_t>& fronts) {
  if (n <= capacity_) return;
  if (n > SIZE_MAX / sizeof(float) - kLargePage) throw std::bad_alloc();
  const size_t bytes = (n * sizeof(float) + kLargePage - 1) / kLargePage * kLargePage;
  void* block = std::aligned_alloc(kLargePage, bytes);
  if (block == nullptr) throw std::bad_alloc();
  // Ignored on failure: the block is then faulted in small pages.
  ::madvise(block, bytes, MADV_HUGEPAGE);
  // A large block's pages are faulted in on other threads while it is
  // filled, so that the kernel clears them in parallel and the filling
  // threads do not wait for them: as many as there are processors, at most
  // 7. Clearing fresh pages costs more than the copy, and it shares the
  // processors with the filling threads and the rest of the process.
  std::unique_ptr<FaultAhead> ahead;
  size_t writable = bytes;
  const size_t helpers = std::clamp<size_t>(usableProcessors(), 1, 7);
  if (bytes >= kParallelFaultBytes) {
    std::vector<size_t> frontBytes;
    for (size_t front : fronts) frontBytes.push_back(front * sizeof(float));
    ahead = std::make_unique<FaultAhead>(static_cast<char*>(block), bytes, frontBytes, helpers, beforeFaultChunk_);
    writable = ahead->claim(0, size_ * sizeof(float));
  }
  ahead_.reset();
  if (size_ > 0) std::memcpy(block, data_, size_ * sizeof(float));
  std::free(data_);
  data_ = static_cast<float*>(block);
  capacity_ = bytes / sizeof(float);
  ahead_ = std::move(ahead);
  writable_ = writable;
}

void SearchIndex::Rows::add(int64_t itemID, int64_t frameID, double ts, const std::vector<float>& embedding) {
  add(itemID, frameID, ts, embedding.data(), embedding.size());
}

void SearchIndex::Rows::add(int64_t itemID, int64_t frameID, double ts, const void* bytes, size_t dim) {
  static_assert(std::endian::native == std::endian::little, "embedding blobs are little-endian");
  auto [it, inserted] = slotOf.try_emplace(itemID, static_cast<int32_t>(slotItems.size()));
  if (inserted) slotItems.push_back(itemID);
  matrix.appendBytes(bytes, dim);
  itemIDs.push_back(itemID);
  frameIDs.push_back(frameID);
  tss.push_back(ts);
  slots.push_back(it->second);
}

void SearchIndex::Rows::reserve(size_t rows, size_t dim) {
  matrix.reserve(rows * dim);
  itemIDs.reserve(rows);
  frameIDs.reserve(rows);
  tss.reserve(rows);
  slots.reserve(rows);
  slotItems.reserve(rows);
  slotOf.reserve(rows);
}

void SearchIndex::Rows::reserveParts(size_t rows, size_t dim, size_t secondFirst) {
  matrix.reserve(rows * dim, {0, secondFirst * dim});
  itemIDs.resize(rows);
  frameIDs.resize(rows);
  tss.resize(rows);
  slots.reserve(rows);
  slotItems.reserve(rows);
  slotOf.reserve(rows);
}

void SearchIndex::Rows::place(size_t at, int64_t itemID, int64_t frameID, double ts, const void* bytes, size_t dim,
                              size_t& writable) {
  static_assert(std::endian::native == std::endian::little, "embedding blobs are little-endian");
  matrix.writeAt(at * dim, bytes, dim, writable);
  itemIDs.at(at) = itemID;
  frameIDs[at] = frameID;
  tss[at] = ts;
}

void SearchIndex::Rows::closeParts(size_t firstRows, size_t secondFirst, size_t secondRows, size_t dim) {
  matrix.finishWrites((secondFirst + secondRows) * dim);
  const size_t rows = firstRows + secondRows;
  if (firstRows < secondFirst) {
    float* data = matrix.data();
    std::memmove(data + firstRows * dim, data + secondFirst * dim, secondRows * dim * sizeof(float));
    auto down = [&](auto& values) {
      std::move(values.begin() + static_cast<ptrdiff_t>(secondFirst),
                values.begin() + static_cast<ptrdiff_t>(secondFirst + secondRows),
                values.begin() + static_cast<ptrdiff_t>(firstRows));
    };
    down(itemIDs);
    down(frameIDs);
    down(tss);
  }
  matrix.resize(rows * dim);
  itemIDs.resize(rows);
  frameIDs.resize(rows);
  tss.resize(rows);
  slots.resize(rows);
  for (size_t row = 0; row < rows; ++row) {
    auto [it, inserted] = slotOf.try_emplace(itemIDs[row], static_cast<int32_t>(slotItems.size()));
    if (inserted) slotItems.push_back(itemIDs[row]);
    slots[row] = it->second;
  }
}

SearchIndex::SearchIndex() : dim_(embeddingDim()), hubWeight_(defaultHubWeight()) {}

SearchIndex::~SearchIndex() {
  std::thread scanner;
  {
    MutexLock pass(passLock_);
    stop_ = true;
    scanner = std::move(scanner_);
  }
  work_.notify_all();
  if (scanner.joinable()) scanner.join();
}

// ---- hub

bool SearchIndex::bankFits() const {
  return !hubBank_.empty() && static_cast<int64_t>(hubBank_.front().size()) == dim_;
}

bool SearchIndex::canScore() const {
  const size_t n = rows_.itemIDs.size();
  return n >= 1 && n <= static_cast<size_t>(INT_MAX) && dim_ >= 1 && dim_ <= INT_MAX;
}

std::vector<float> SearchIndex::hubScores(size_t first, size_t n) const {
  // The mean of a row's products with the bank is its product with the
  // bank's mean vector: one product per row instead of one per prompt.
  const size_t dim = static_cast<size_t>(dim_);
  std::vector<double> sum(dim, 0.0);
  for (const auto& v : hubBank_) {
    for (size_t d = 0; d < dim; ++d) sum[d] += v[d];
  }
  std::vector<float> mean(dim);
  for (size_t d = 0; d < dim; ++d) mean[d] = static_cast<float>(sum[d] / static_cast<double>(hubBank_.size()));
  std::vector<float> scores(n);
  RowProducts::compute(rows_.matrix.data() + first * dim, n, dim, mean.data(), 1,
                       [&](size_t start, size_t rows, const float* products) {
                         std::copy(products, products + rows, scores.begin() + static_cast<ptrdiff_t>(start));
                       });
  return scores;
}

void SearchIndex::recomputeHubLocked() {
  hub_.clear();
  hubMean_ = 0;
  const size_t n = rows_.itemIDs.size();
  if (n == 0 || !bankFits()) return;
  hub_ = hubScores(0, n);
  double sum = 0;
  for (float h : hub_) sum += h;
  hubMean_ = static_cast<float>(sum / static_cast<double>(n));
  for (float& h : hub_) h -= hubMean_;
}

void SearchIndex::setHubBank(Vectors bank) {
  WriterNote note(*this);
  MutexLock guard(lock_);
  if (!bank.empty()) {
    const size_t length = bank.front().size();
    if (length == 0) return;
    for (const auto& v : bank) {
      if (v.size() != length) return;
    }
    if (!rows_.itemIDs.empty() && static_cast<int64_t>(length) != dim_) return;
  }
  hubBank_ = std::move(bank);
  recomputeHubLocked();
}

SearchIndex::Vectors SearchIndex::hubBank() const {
  MutexLock guard(lock_);
  return hubBank_;
}

void SearchIndex::recomputeHub() {
  WriterNote note(*this);
  MutexLock guard(lock_);
  recomputeHubLocked();
}

// ---- rows

template <class Read>
void SearchIndex::readRows(Rows& rows, int64_t dim, Read read) {
  auto sized = [&](int64_t frames) {
    rows.reserve(static_cast<size_t>(std::max<int64_t>(0, frames)), static_cast<size_t>(dim));
  };
  auto add = [&](int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t size) {
    // As decoding does: whole floats only, a trailing part left out.
    if (static_cast<int64_t>(size / sizeof(float)) != dim) return;
    rows.add(itemID, frameID, ts, bytes, static_cast<size_t>(dim));
  };
  read(sized, add);
}

// The fewest frames read in two parts at once.
constexpr int64_t kFramesInParts = 200000;

struct SearchIndex::Preload::State {
  std::optional<Catalog::FrameSnapshot> snapshot;
  std::optional<Catalog::FrameSnapshot> second;  // the second part's, when it could be opened
  Rows rows;
  int64_t dim = 0;
  int64_t framesInParts = 0;
  std::atomic<bool> stop{false};
  bool read = false;
  bool parted = false;  // read in two parts: both snapshots tell whether the file changed since

  void readAll();
};

SearchIndex::Preload::Preload(const std::filesystem::path& file) : Preload(file, kFramesInParts) {}

SearchIndex::Preload::Preload(const std::filesystem::path& file, int64_t framesInParts)
    : state_(std::make_unique<State>()) {
  state_->dim = embeddingDim();
  state_->framesInParts = framesInParts;
  try {
    // Opened before anything else opens the file, which it may switch to WAL.
    state_->snapshot.emplace(file);
  } catch (const std::exception&) {
    // Ignored on purpose: the engine then loads the rows itself.
    return;
  }
  try {
    state_->second.emplace(file);
  } catch (const std::exception&) {
    // Ignored on purpose: the frames are then read in one part.
  }
  thread_ = std::thread([state = state_.get()] {
    try {
      state->readAll();
      state->read = true;
    } catch (const std::exception&) {
      // Ignored on purpose: the engine then loads the rows itself.
      state->rows = Rows();
    }
  });
}

// A large file's frames are read in two parts at once, the second on a
// thread and connection of its own, each part's rows written into its own
// place: the first part's from row 0, the second's after as many rows as
// the first part has frames. Either part holding more rows than its place
// fails the read (the file changed between the count and the rows).
void SearchIndex::Preload::State::readAll() {
  const auto wanted = static_cast<size_t>(dim);
  auto fits = [&](size_t size) { return size / sizeof(float) == wanted; };  // as decoding does
  auto checkStop = [&] {
    if (stop.load(std::memory_order_relaxed)) throw Catalog::CatalogError("preload stopped");
  };
  struct Part {
    size_t first = 0;
    size_t room = 0;
    size_t rows = 0;
    size_t writable = 0;
    void place(Rows& into, int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t dim) {
      if (rows == room) throw Catalog::CatalogError("preload: more frames than counted");
      into.place(first + rows, itemID, frameID, ts, bytes, dim, writable);
      ++rows;
    }
  };
  Part parts[2];
  bool inParts = false;
  std::thread secondReader;
  std::exception_ptr secondFailure;
  std::atomic<bool> firstFailed{false};
  auto joinSecond = [&] {
    if (secondReader.joinable()) secondReader.join();
  };
  try {
    snapshot->readFirstPart(
        [&](const Catalog::FrameSnapshot::Split& split) {
          const auto frames = static_cast<size_t>(std::max<int64_t>(0, split.frames));
          if (!second || split.frames < framesInParts) {
            rows.reserve(frames, wanted);
            return false;
          }
          const auto firstFrames = static_cast<size_t>(std::clamp<int64_t>(split.firstFrames, 0, split.frames));
          rows.reserveParts(frames, wanted, firstFrames);
          parts[0] = Part{0, firstFrames};
          parts[1] = Part{firstFrames, frames - firstFrames};
          inParts = true;
          secondReader = std::thread([&, after = split.firstLast] {
            try {
              second->readAfter(after, [&](int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t size) {
                checkStop();
                if (firstFailed.load(std::memory_order_relaxed)) throw Catalog::CatalogError("preload: first part failed");
                if (fits(size)) parts[1].place(rows, frameID, itemID, ts, bytes, wanted);
              });
            } catch (...) {
              // Rethrown once the first part is read.
              secondFailure = std::current_exception();
            }
          });
          return true;
        },
        [&](int64_t frameID, int64_t itemID, double ts, const void* bytes, size_t size) {
          checkStop();
          if (!fits(size)) return;
          if (inParts) {
            parts[0].place(rows, frameID, itemID, ts, bytes, wanted);
          } else {
            rows.add(itemID, frameID, ts, bytes, wanted);
          }
        });
  } catch (...) {
    firstFailed.store(true);
    joinSecond();
    throw;
  }
  joinSecond();
  if (secondFailure) std::rethrow_exception(secondFailure);
  if (inParts) rows.closeParts(parts[0].rows, parts[1].first, parts[1].rows, wanted);
  parted = inParts;
}

SearchIndex::Preload::~Preload() {
  state_->stop.store(true);
  wait();
}

void SearchIndex::load(Catalog& catalog) {
  const int64_t dim = embeddingDim();
  Rows fresh;
  readRows(fresh, dim, [&](const auto& sized, const auto& add) {
    sized(catalog.items().frameCount());
    catalog.items().allFrameBlobs(add);
  });
  adopt(fresh, dim);
  // The old rows are freed here, outside the lock.
}

void SearchIndex::Preload::wait() {
  if (thread_.joinable()) thread_.join();
}

void SearchIndex::load(Catalog& catalog, Preload& preload) {
  preload.wait();
  Preload::State& state = *preload.state_;
  const bool current = state.read && state.dim == embeddingDim() && state.snapshot->unchangedSinceRead() &&
                       (!state.parted || state.second->unchangedSinceRead());
  Rows fresh = std::move(state.rows);
  state.read = false;
  state.snapshot.reset();
  state.second.reset();
  if (!current) {
    fresh = Rows();
    load(catalog);
    return;
  }
  adopt(fresh, state.dim);
}

void SearchIndex::adopt(Rows& fresh, int64_t dim) {
  WriterNote note(*this);
  MutexLock guard(lock_);
  std::swap(rows_, fresh);
  ++rowsVersion_;
  dim_ = dim;
  recomputeHubLocked();
  count_.store(static_cast<int64_t>(rows_.itemIDs.size()));
}

void SearchIndex::append(int64_t itemID, const std::vector<Catalog::Frame>& frames) {
  WriterNote note(*this);
  MutexLock guard(lock_);
  const size_t first = rows_.itemIDs.size();
  for (const auto& frame : frames) {
    if (static_cast<int64_t>(frame.embedding.size()) != dim_) continue;
    rows_.add(itemID, frame.frameID, frame.ts, frame.embedding);
  }
  const size_t added = rows_.itemIDs.size() - first;
  if (added == 0) return;
  ++rowsVersion_;
  if (bankFits()) {
    for (float h : hubScores(first, added)) hub_.push_back(h - hubMean_);
  } else {
    hub_.insert(hub_.end(), added, 0.0f);
  }
  count_.store(static_cast<int64_t>(rows_.itemIDs.size()));
}

void SearchIndex::remove(int64_t itemID) { remove(std::vector<int64_t>{itemID}); }

void SearchIndex::remove(const std::vector<int64_t>& itemIDs) {
  WriterNote note(*this);
  MutexLock guard(lock_);
  // Each item's slot goes and the last slot moves into its place, in the
  // order given; origin[slot] is the slot its item had before.
  const size_t slotCount = rows_.slotItems.size();
  std::vector<int32_t> origin(slotCount);
  for (size_t slot = 0; slot < slotCount; ++slot) origin[slot] = static_cast<int32_t>(slot);
  for (int64_t itemID : itemIDs) {
    auto found = rows_.slotOf.find(itemID);
    if (found == rows_.slotOf.end()) continue;
    const int32_t gone = found->second;
    rows_.slotOf.erase(found);
    const auto last = static_cast<int32_t>(rows_.slotItems.size() - 1);
    if (gone != last) {
      rows_.slotItems[gone] = rows_.slotItems[last];
      origin[gone] = origin[last];
      rows_.slotOf[rows_.slotItems[gone]] = gone;
    }
    rows_.slotItems.pop_back();
    origin.pop_back();
  }
  if (origin.size() == slotCount) return;
  ++rowsVersion_;
  // Each old slot's new one; -1 for the slots of the removed items.
  std::vector<int32_t> renamed(slotCount, -1);
  for (size_t slot = 0; slot < origin.size(); ++slot) renamed[origin[slot]] = static_cast<int32_t>(slot);
  // One pass keeps the other rows in their order.
  const size_t n = rows_.itemIDs.size();
  const size_t dim = static_cast<size_t>(dim_);
  const bool hubPerRow = hub_.size() == n;
  float* matrix = rows_.matrix.data();
  size_t kept = 0;
  for (size_t r = 0; r < n; ++r) {
    const int32_t slot = renamed[rows_.slots[r]];
    if (slot < 0) continue;
    if (kept != r) {
      std::memcpy(matrix + kept * dim, matrix + r * dim, dim * sizeof(float));
      rows_.itemIDs[kept] = rows_.itemIDs[r];
      rows_.frameIDs[kept] = rows_.frameIDs[r];
      rows_.tss[kept] = rows_.tss[r];
      if (hubPerRow) hub_[kept] = hub_[r];
    }
    rows_.slots[kept] = slot;
    ++kept;
  }
  rows_.matrix.resize(kept * dim);
  rows_.itemIDs.resize(kept);
  rows_.frameIDs.resize(kept);
  rows_.tss.resize(kept);
  rows_.slots.resize(kept);
  if (hubPerRow) {
    hub_.resize(kept);
  } else {
    hub_.clear();
  }
  count_.store(static_cast<int64_t>(kept));
}

// ---- scoring

size_t SearchIndex::scoreSegment(const std::vector<Query*>& active, size_t firstBlock, size_t endBlock,
                                 size_t blocks) const {
  static_assert(RowProducts::kBlockRows % kRankRows == 0, "a block holds whole groups of rows");
  const size_t n = rows_.itemIDs.size();
  const size_t dim = static_cast<size_t>(dim_);
  // Every active search's vectors one after another; dest[j] is where
  // vector j's scores go, sums[j] its per-block sums, highs[j] its groups'
  // highest scores (kept for a search of one vector only, null otherwise).
  std::vector<const std::vector<float>*> vectors;
  std::vector<float*> dest;
  std::vector<double*> sums;
  std::vector<float*> highs;
  for (Query* query : active) {
    Scratch& scratch = *query->scratch;
    for (size_t j = 0; j < query->vectors.size(); ++j) {
      vectors.push_back(query->vectors[j]);
      dest.push_back(scratch.scores.data() + j * n);
      sums.push_back(scratch.sums.data() + j * blocks * 2);
      highs.push_back(query->vectors.size() == 1 ? scratch.highs.data() : nullptr);
    }
  }
  const size_t m = vectors.size();
  const size_t from = firstBlock * RowProducts::kBlockRows;
  const size_t to = std::min(n, endBlock * RowProducts::kBlockRows);
  if (m == 0 || from >= to) return endBlock - firstBlock;
  // With a hub, each product is shifted by -weight * hub.
  const float weight = hubWeight_.load();
  const bool correct = hub_.size() == n && weight != 0;
  const std::vector<float> packedVectors = packed(vectors, dim);
  const size_t done = RowProducts::compute(
      rows_.matrix.data() + from * dim, to - from, dim, packedVectors.data(), m,
      [&](size_t offset, size_t rows, const float* products) {
        lock_.assertHeld();  // runs while this call holds lock_ and waits
        const size_t first = from + offset;
        const size_t block = first / RowProducts::kBlockRows;
        for (size_t j = 0; j < m; ++j) {
          float* out = dest[j] + first;
          double sum = 0;
          double squares = 0;
          for (size_t r = 0; r < rows; ++r) {
            const float product = products[r * m + j];
            const float value = correct ? -(weight * hub_[first + r]) + product : product;
            out[r] = value;
            sum += value;
            squares += static_cast<double>(value) * value;
          }
          sums[j][block * 2] = sum;
          sums[j][block * 2 + 1] = squares;
          if (highs[j] != nullptr) groupHighs(out, rows, kRankRows, highs[j] + first / kRankRows);
        }
        if (afterBlock_) afterBlock_(block);
      },
      joinCut_);
  return (done + RowProducts::kBlockRows - 1) / RowProducts::kBlockRows;
}

void SearchIndex::takeMoments(Query& query, size_t blocks) const {
  const size_t n = rows_.itemIDs.size();
  std::vector<Moments>& moments = query.scratch->moments;
  moments.assign(query.vectors.size(), Moments{});
  for (size_t j = 0; j < moments.size(); ++j) {
    const double* sums = query.scratch->sums.data() + j * blocks * 2;
    double sum = 0;
    double squares = 0;
    for (size_t block = 0; block < blocks; ++block) {
      sum += sums[block * 2];
      squares += sums[block * 2 + 1];
    }
    // The population deviation, its variance clamped at 0 where rounding
    // takes it below, plus a floor.
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    double variance = squares / count - mean * mean;
    if (!(variance > 0)) variance = 0;
    moments[j] = {static_cast<float>(mean), static_cast<float>(std::sqrt(variance)) + kDeviationFloor};
  }
}

template <class Fill>
std::vector<int32_t> SearchIndex::ranked(const float* value, const std::vector<float>& reach, Fill fill, int64_t k,
                                         const Filter& filter, Scratch& scratch) const {
  const size_t n = rows_.itemIDs.size();
  // Highest first; equal values in row order.
  auto better = [&](int32_t a, int32_t b) {
    const float va = rankOf(value[a]);
    const float vb = rankOf(value[b]);
    return va > vb || (va == vb && a < b);
  };
  // Each touched item's best admitted row: the first, unless a later one is
  // strictly greater, as a walk in row order would keep it.
  std::vector<int32_t>& best = scratch.best;
  if (best.size() != rows_.slotItems.size()) best.assign(rows_.slotItems.size(), -1);
  std::vector<int32_t> touched;
  // Puts best back to all -1 however the ranking ends (a filter may throw).
  struct Untouch {
    std::vector<int32_t>& best;
    std::vector<int32_t>& touched;
    ~Untouch() {
      for (int32_t slot : touched) best[slot] = -1;
    }
  } untouch{best, touched};
  // The value each touched item had when first met, the k highest in a heap
  // whose top is the lowest: once k are there, every item's best is at
  // least the top for k items, so a group whose reach is below it cannot
  // put a row among the first k or change their rows.
  const auto limit = static_cast<size_t>(k);
  std::vector<float> firsts;
  std::vector<std::pair<float, int32_t>> groups;  // reach (NaN as +inf) and group, a heap with the highest on top
  groups.reserve(reach.size());
  for (size_t g = 0; g < reach.size(); ++g) {
    const float r = std::isnan(reach[g]) ? std::numeric_limits<float>::infinity() : reach[g];
    groups.emplace_back(r, static_cast<int32_t>(g));
  }
  auto take = [&](size_t group) {
    lock_.assertHeld();  // called only from here, which holds lock_
    const size_t from = group * kRankRows;
    const size_t to = std::min(n, from + kRankRows);
    fill(from, to);
    for (size_t r = from; r < to; ++r) {
      if (filter && !filter(rows_.itemIDs[r])) continue;
      const int32_t slot = rows_.slots[r];
      int32_t& b = best[slot];
      const auto row = static_cast<int32_t>(r);
      if (b >= 0) {
        if (better(row, b)) b = row;
        continue;
      }
      touched.push_back(slot);  // before b is set, so that a failed push leaves it -1
      b = row;
      const float v = rankOf(value[r]);
      if (firsts.size() < limit) {
        firsts.push_back(v);
        std::push_heap(firsts.begin(), firsts.end(), std::greater<>());
      } else if (v > firsts.front()) {
        std::pop_heap(firsts.begin(), firsts.end(), std::greater<>());
        firsts.back() = v;
        std::push_heap(firsts.begin(), firsts.end(), std::greater<>());
      }
    }
  };
  auto beyond = [&](float groupReach) { return firsts.size() == limit && groupReach < firsts.front(); };
  // Highest reach first, for about as many groups as there are hits to find
  // (or a thirty-second of them): out of row order the rows' pages are not
  // read ahead, so the rest go in row order, passing over those already
  // taken or out of reach.
  std::vector<char> taken(groups.size(), 0);
  std::make_heap(groups.begin(), groups.end());
  const size_t firstTurn = std::min(groups.size(), std::max(groups.size() / 32, limit + limit / 2));
  bool rest = true;
  for (size_t turn = 0; turn < firstTurn && !groups.empty(); ++turn) {
    const auto [groupReach, group] = groups.front();
    if (beyond(groupReach)) {
      rest = false;  // every group left reaches no higher
      break;
    }
    std::pop_heap(groups.begin(), groups.end());
    groups.pop_back();
    taken[static_cast<size_t>(group)] = 1;
    take(static_cast<size_t>(group));
  }
  for (size_t g = 0; rest && g < reach.size(); ++g) {
    if (taken[g] || beyond(std::isnan(reach[g]) ? std::numeric_limits<float>::infinity() : reach[g])) continue;
    take(g);
  }
  // The k best in a heap whose top is the worst of them.
  std::vector<int32_t> rows;
  rows.reserve(std::min(limit, touched.size()));
  for (int32_t slot : touched) {
    const int32_t b = best[slot];
    if (rows.size() < limit) {
      rows.push_back(b);
      std::push_heap(rows.begin(), rows.end(), better);
    } else if (better(b, rows.front())) {
      std::pop_heap(rows.begin(), rows.end(), better);
      rows.back() = b;
      std::push_heap(rows.begin(), rows.end(), better);
    }
  }
  std::sort_heap(rows.begin(), rows.end(), better);
  return rows;
}

void SearchIndex::finish(Query& query) const {
  if (query.error || !query.scorable) return;
  try {
    rank(query);
  } catch (...) {
    // Kept for the query's own thread, which rethrows it.
    query.error = std::current_exception();
  }
}

void SearchIndex::rank(Query& query) const {
  const size_t n = rows_.itemIDs.size();
  const Filter& filter = *query.filter;
  Scratch& scratch = *query.scratch;
  const float* s = scratch.scores.data();
  const size_t groups = rankGroups(n);
  if (!query.byZ) {
    for (int32_t r : ranked(s, scratch.highs, [](size_t, size_t) {}, query.k, filter, scratch)) {
      query.rawHits.push_back({rows_.itemIDs[r], rows_.frameIDs[r], rows_.tss[r], s[r]});
    }
    return;
  }
  // The corrected raw scores serve both the z-scores and the hits' scores.
  const std::vector<Moments>& moments = scratch.moments;
  const Moments q = moments[0];
  const size_t vectors = query.vectors.size();
  std::vector<float>& z = scratch.z;
  z.resize(n);
  auto hits = [&](const std::vector<float>& reach, auto fill) {
    lock_.assertHeld();  // called only from here, which holds lock_
    for (int32_t r : ranked(z.data(), reach, fill, query.k, filter, scratch)) {
      query.zHits.push_back({rows_.itemIDs[r], rows_.frameIDs[r], rows_.tss[r], s[r], z[r]});
    }
  };
  if (vectors < 2) {
    // z rises with the score, so a group's reach is the z of its highest
    // score (NaN stays NaN); the z of a group's rows is taken with them.
    std::vector<float> reach(groups);
    for (size_t g = 0; g < groups; ++g) reach[g] = (scratch.highs[g] - q.mean) / q.deviation;
    hits(reach, [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) z[i] = (s[i] - q.mean) / q.deviation;
    });
    return;
  }
  // With aspects, each row's z is the blend of its query z and its lowest
  // aspect z, which no single score bounds: every row's z is taken, group
  // by group, and a group's reach is its highest z.
  std::vector<float> reach(groups);
  for (size_t g = 0; g < groups; ++g) {
    const size_t from = g * kRankRows;
    const size_t to = std::min(n, from + kRankRows);
    for (size_t i = from; i < to; ++i) z[i] = FLT_MAX;
    for (size_t a = 1; a < vectors; ++a) {
      const float* aspect = s + a * n;
      const Moments m = moments[a];
      for (size_t i = from; i < to; ++i) z[i] = std::min((aspect[i] - m.mean) / m.deviation, z[i]);
    }
    for (size_t i = from; i < to; ++i) z[i] = kAspectWeight * z[i] + kQueryWeight * ((s[i] - q.mean) / q.deviation);
  }
  groupHighs(z.data(), n, kRankRows, reach.data());
  hits(reach, [](size_t, size_t) {});
}

bool SearchIndex::admit(std::vector<Query*>& active, size_t blocks) const {
  const size_t n = rows_.itemIDs.size();
  size_t vectors = 0;
  for (const Query* query : active) vectors += query->vectors.size();
  bool scored = false;
  std::vector<Query*> left;
  for (Query* query : waiting_) {
    if (!active.empty() && vectors + query->vectors.size() > kPassVectors) {
      left.push_back(query);
      continue;
    }
    query->scorable = canScore() && query->k > 0;
    for (const auto* v : query->vectors) query->scorable = query->scorable && static_cast<int64_t>(v->size()) == dim_;
    if (!query->scorable) {
      query->stage = Query::Stage::scored;
      ++ranking_;
      scored = true;
      continue;
    }
    if (spare_.empty()) {
      query->scratch = std::make_unique<Scratch>();
    } else {
      query->scratch = std::move(spare_.back());
      spare_.pop_back();
    }
    query->scratch->scores.resize(query->vectors.size() * n);
    query->scratch->sums.assign(query->vectors.size() * blocks * 2, 0.0);
    query->scratch->highs.resize(query->vectors.size() == 1 ? rankGroups(n) : 0);
    query->stage = Query::Stage::scanning;
    query->blocksLeft = blocks;
    active.push_back(query);
    vectors += query->vectors.size();
  }
  waiting_ = std::move(left);
  return scored;
}

void SearchIndex::session() const {
  const size_t n = rows_.itemIDs.size();
  const size_t blocks = (n + RowProducts::kBlockRows - 1) / RowProducts::kBlockRows;
  const size_t segmentBlocks = std::max(segmentBlocks_, (blocks + kSegments - 1) / kSegments);
  std::vector<Query*> active;
  // The block the next part of a segment starts at: a search that arrives
  // while a segment is scored cuts it short after the blocks already taken,
  // so that it joins at the next block rather than at the next segment.
  size_t position = 0;
  bool opening = true;
  MutexLock pass(passLock_);
  for (;;) {
    // The searches waiting when the session opens are let in; later ones
    // only while no writer waits for the rows, so that a writer waits for
    // the searches already in at most.
    joinCut_.store(false);
    if ((opening || writers_.load() == 0) && admit(active, blocks)) scored_.notify_all();
    opening = false;
    if (active.empty()) {
      if (ranking_ == 0) return;  // nothing reads the rows now
      // Writers are not announced on work_, so look again now and then;
      // waiting searches count only while they may come in.
      work_.wait_for(pass.unique(), std::chrono::milliseconds(1), [&] {
        passLock_.assertHeld();  // the wait runs its test with the lock held
        return ranking_ == 0 || (!waiting_.empty() && writers_.load() == 0);
      });
      continue;
    }
    // The part ends at the segment's end, or sooner where a search that
    // joined at a cut is done.
    size_t part = blocks;
    for (const Query* query : active) part = std::min(part, query->blocksLeft);
    pass.unlock();
    const size_t segment = position / segmentBlocks;
    const size_t end = std::min({blocks, (segment + 1) * segmentBlocks, position + part});
    size_t done = end - position;
    try {
      done = scoreSegment(active, position, end, blocks);
    } catch (...) {
      // Each waiting query rethrows it on its own thread.
      for (Query* query : active) {
        if (!query->error) query->error = std::current_exception();
      }
    }
    if (afterSegment_) afterSegment_(segment);
    pass.lock();
    position = position + done == blocks ? 0 : position + done;
    bool scored = false;
    std::vector<Query*> still;
    for (Query* query : active) {
      query->blocksLeft -= done;
      if (query->blocksLeft > 0 && !query->error) {
        still.push_back(query);
        continue;
      }
      if (!query->error) takeMoments(*query, blocks);
      query->stage = Query::Stage::scored;
      ++ranking_;
      scored = true;
    }
    active = std::move(still);
    if (scored) scored_.notify_all();
  }
}

void SearchIndex::scan() const {
  MutexLock pass(passLock_);
  for (;;) {
    work_.wait(pass.unique(), [&] {
      passLock_.assertHeld();  // the wait runs its test with the lock held
      return stop_ || !waiting_.empty();
    });
    if (stop_) return;
    pass.unlock();
    // A writer that waits for the rows goes first, for a few milliseconds
    // at most, so that a stream of writes cannot hold the searches up.
    for (int tries = 0; tries < 50 && writers_.load() > 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    scannerAsking_.store(true);
    {
      MutexLock guard(lock_);
      scannerAsking_.store(false);
      session();
    }
    pass.lock();
  }
}

void SearchIndex::run(Query& query) const {
  MutexLock pass(passLock_);
  if (!scanner_.joinable()) scanner_ = std::thread([this] { scan(); });
  waiting_.push_back(&query);
  joinCut_.store(true);
  work_.notify_all();
  scored_.wait(pass.unique(), [&] {
    passLock_.assertHeld();  // the wait runs its test with the lock held
    return query.stage == Query::Stage::scored;
  });
  pass.unlock();
  lock_.assertHeld();  // held for this query by the scanner until it is finished
  finish(query);
  pass.lock();
  if (query.scratch) spare_.push_back(std::move(query.scratch));
  query.stage = Query::Stage::finished;
  --ranking_;
  work_.notify_all();
}

std::vector<SearchIndex::ZHit> SearchIndex::searchZ(const std::vector<float>& query, const Vectors& aspects, int64_t k,
                                                    const Filter& filter) const {
  Query one;
  one.vectors.push_back(&query);
  if (aspects.size() >= 2) {
    for (const auto& a : aspects) one.vectors.push_back(&a);
  }
  one.k = k;
  one.filter = &filter;
  run(one);
  if (one.error) std::rethrow_exception(one.error);
  return std::move(one.zHits);
}

std::vector<SearchIndex::RawHit> SearchIndex::search(const std::vector<float>& query, int64_t k,
                                                     const Filter& filter) const {
  Query one;
  one.vectors.push_back(&query);
  one.byZ = false;
  one.k = k;
  one.filter = &filter;
  run(one);
  if (one.error) std::rethrow_exception(one.error);
  return std::move(one.rawHits);
}

SearchIndex::GroupVectors::GroupVectors(const std::vector<Vectors>& groups) {
  for (const auto& group : groups) {
    for (const auto& v : group) vectors.push_back(&v);
    ends.push_back(vectors.size());
  }
}

bool SearchIndex::scoresGroups(const GroupVectors& groups) const {
  if (!canScore() || groups.vectors.empty()) return false;
  for (const auto* v : groups.vectors) {
    if (static_cast<int64_t>(v->size()) != dim_) return false;
  }
  return true;
}

void SearchIndex::groupHighests(const GroupVectors& groups, const std::vector<float>& packedVectors,
                                const float* rows, size_t count, float* highests) const {
  const size_t n = groups.vectors.size();
  const size_t g = groups.ends.size();
  RowProducts::compute(rows, count, static_cast<size_t>(dim_), packedVectors.data(), n,
                       [&](size_t first, size_t rowsHere, const float* products) {
                         for (size_t r = 0; r < rowsHere; ++r) {
                           const float* row = products + r * n;
                           size_t j = 0;
                           for (size_t group = 0; group < g; ++group) {
                             float highest = kGroupFloor;
                             for (; j < groups.ends[group]; ++j) {
                               if (row[j] > highest) highest = row[j];
                             }
                             highests[(first + r) * g + group] = highest;
                           }
                         }
                       });
}

SearchIndex::GroupSums SearchIndex::groupSums(const std::vector<float>& highests, size_t g,
                                              const std::vector<int32_t>& rowSlots, std::vector<int64_t> slotItems) {
  GroupSums out{g, std::move(slotItems), {}, {}};
  out.sums.assign(out.slotItems.size() * g, 0.0f);
  out.rowCounts.assign(out.slotItems.size(), 0);
  for (size_t r = 0; r < rowSlots.size(); ++r) {
    const auto slot = static_cast<size_t>(rowSlots[r]);
    for (size_t group = 0; group < g; ++group) out.sums[slot * g + group] += highests[r * g + group];
    ++out.rowCounts[slot];
  }
  return out;
}

std::unordered_map<int64_t, std::vector<float>> SearchIndex::GroupSums::means() const {
  std::unordered_map<int64_t, std::vector<float>> scores;
  scores.reserve(slotItems.size());
  for (size_t slot = 0; slot < slotItems.size(); ++slot) {
    std::vector<float> itemMeans(groups);
    for (size_t group = 0; group < groups; ++group) {
      itemMeans[group] = sums[slot * groups + group] / static_cast<float>(rowCounts[slot]);
    }
    scores.emplace(slotItems[slot], std::move(itemMeans));
  }
  return scores;
}

void SearchIndex::letAskersIn() const {
  const auto until = std::chrono::steady_clock::now() + kAskersFirst;
  MutexLock pass(passLock_);
  while ((!waiting_.empty() || scannerAsking_.load() || fewAsking_.load() > 0) &&
         std::chrono::steady_clock::now() < until) {
    work_.wait_for(pass.unique(), std::chrono::milliseconds(1));
  }
}

std::optional<SearchIndex::GroupSums> SearchIndex::groupScoresInSteps(const GroupVectors& groups,
                                                                     bool throughout) const {
  std::optional<WriterNote> note;
  if (throughout) note.emplace(*this);
  MutexLock guard(lock_);
  if (!scoresGroups(groups)) return GroupSums{};
  const uint64_t version = rowsVersion_;
  const size_t g = groups.ends.size();
  const size_t dim = static_cast<size_t>(dim_);
  const size_t count = rows_.itemIDs.size();
  const std::vector<float> packedVectors = packed(groups.vectors, dim);
  // Each row's highest product per group, a step of rows at a time, then
  // summed per item in row order.
  std::vector<float> highests(count * g);
  const size_t stepRows = groupStepRows_;
  for (size_t first = 0, step = 0; first < count; first += stepRows, ++step) {
    if (step > 0 && !throughout) {
      guard.unlock();
      letAskersIn();
      if (betweenGroupSteps_) betweenGroupSteps_(step);
      guard.lock();
      if (rowsVersion_ != version) return std::nullopt;
    }
    groupHighests(groups, packedVectors, rows_.matrix.data() + first * dim, std::min(stepRows, count - first),
                  highests.data() + first * g);
  }
  return groupSums(highests, g, rows_.slots, rows_.slotItems);
}

std::unordered_map<int64_t, std::vector<float>> SearchIndex::groupScores(const std::vector<Vectors>& groups) const {
  const GroupVectors flat(groups);
  std::optional<GroupSums> sums = groupScoresInSteps(flat, false);
  if (!sums) sums = groupScoresInSteps(flat, true);
  // The item map is made with the rows let go.
  return sums->means();
}

std::unordered_map<int64_t, std::vector<float>> SearchIndex::groupScores(const std::vector<Vectors>& groups,
                                                                         const std::vector<int64_t>& itemIDs) const {
  const GroupVectors flat(groups);
  fewAsking_.fetch_add(1);
  MutexLock guard(lock_);
  fewAsking_.fetch_sub(1);
  if (!scoresGroups(flat)) return {};
  // The listed items' slots, numbered anew in the order listed, and their
  // rows in row order.
  std::vector<int32_t> local(rows_.slotItems.size(), -1);
  std::vector<int64_t> items;
  for (int64_t id : itemIDs) {
    auto found = rows_.slotOf.find(id);
    if (found == rows_.slotOf.end() || local[static_cast<size_t>(found->second)] >= 0) continue;
    local[static_cast<size_t>(found->second)] = static_cast<int32_t>(items.size());
    items.push_back(id);
  }
  if (items.empty()) return {};
  const size_t dim = static_cast<size_t>(dim_);
  std::vector<float> rows;
  std::vector<int32_t> rowSlots;
  for (size_t r = 0; r < rows_.slots.size(); ++r) {
    const int32_t slot = local[static_cast<size_t>(rows_.slots[r])];
    if (slot < 0) continue;
    const float* row = rows_.matrix.data() + r * dim;
    rows.insert(rows.end(), row, row + dim);
    rowSlots.push_back(slot);
  }
  const size_t g = flat.ends.size();
  std::vector<float> highests(rowSlots.size() * g);
  groupHighests(flat, packed(flat.vectors, dim), rows.data(), rowSlots.size(), highests.data());
  return groupSums(highests, g, rowSlots, std::move(items)).means();
}

}  // namespace quorvin

#include "search/RowProducts.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/CPUTopology.h"
#include "platform/Mutex.h"

namespace quorvin {

namespace {

// The fewest rows worth a thread.
constexpr size_t kRowsPerThread = 4 * RowProducts::kBlockRows;

// The products of `n` rows from `rows` (`dim` floats each) with `count`
// vectors, into out[r * count + j].
using BlockKernel = void (*)(const float* rows, size_t n, size_t dim, const float* vectors, size_t count, float* out);

void plainKernel(const float* row, size_t dim, const float* vectors, size_t count, float* out) {
  for (size_t j = 0; j < count; ++j) {
    const float* v = vectors + j * dim;
    // Four partial sums, as a vector unit would keep them.
    float sums[4] = {0, 0, 0, 0};
    size_t d = 0;
    for (; d + 4 <= dim; d += 4) {
      for (size_t k = 0; k < 4; ++k) sums[k] += row[d + k] * v[d + k];
    }
    for (; d < dim; ++d) sums[0] += row[d] * v[d];
    out[j] = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  }
}

void plainBlock(const float* rows, size_t n, size_t dim, const float* vectors, size_t count, float* out) {
  for (size_t r = 0; r < n; ++r) plainKernel(rows + r * dim, dim, vectors, count, out + r * count);
}

#if defined(__x86_64__)

// The sum of the eight floats.
__attribute__((target("avx2"))) inline float sum256(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pair = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// The sum of the sixteen floats.
__attribute__((target("avx512f"))) inline float sum512(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  return sum256(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

// R rows against V vectors, one register of sums per pair: each chunk of a
// row and of a vector is loaded once for the whole tile, so a step does
// R + V loads for R * V multiply-adds. Products at out[r * stride + v]. The
// loops over the tile are unrolled so that the sums stay in registers.
template <size_t R, size_t V>
__attribute__((target("avx2,fma"))) void tile256(const float* rows, size_t dim, const float* vectors, size_t stride,
                                                 float* out) {
  __m256 sums[R][V];
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) sums[r][v] = _mm256_setzero_ps();
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 x[R];
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) x[r] = _mm256_loadu_ps(rows + r * dim + d);
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) {
      const __m256 y = _mm256_loadu_ps(vectors + v * dim + d);
#pragma GCC unroll 16
      for (size_t r = 0; r < R; ++r) sums[r][v] = _mm256_fmadd_ps(x[r], y, sums[r][v]);
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) {
      float sum = sum256(sums[r][v]);
      for (size_t e = d; e < dim; ++e) sum += rows[r * dim + e] * vectors[v * dim + e];
      out[r * stride + v] = sum;
    }
  }
}

// With thirty-two registers the vectors' chunks are held and the rows'
// streamed past them, one register each: R * V sums, V chunks and one row
// chunk, so R can be larger than the registers would allow for R row chunks.
// The sums are the same as tile256's order would give: each pair's terms
// are added in the order of d. The `nextRows` rows from `next` are fetched
// into the second-level cache a line per row per step, so that the next
// tile's rows arrive while this one multiplies.
template <size_t R, size_t V>
__attribute__((target("avx512f"))) void tile512(const float* rows, size_t dim, const float* vectors, size_t stride,
                                                float* out, const float* next, size_t nextRows) {
  __m512 sums[R][V];
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r)
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) sums[r][v] = _mm512_setzero_ps();
  size_t d = 0;
  for (; d + 16 <= dim; d += 16) {
    for (size_t r = 0; r < nextRows; ++r) _mm_prefetch(reinterpret_cast<const char*>(next + r * dim + d), _MM_HINT_T1);
    __m512 y[V];
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) y[v] = _mm512_loadu_ps(vectors + v * dim + d);
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
      const __m512 x = _mm512_loadu_ps(rows + r * dim + d);
#pragma GCC unroll 16
      for (size_t v = 0; v < V; ++v) sums[r][v] = _mm512_fmadd_ps(x, y[v], sums[r][v]);
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 16
    for (size_t v = 0; v < V; ++v) {
      float sum = sum512(sums[r][v]);
      for (size_t e = d; e < dim; ++e) sum += rows[r * dim + e] * vectors[v * dim + e];
      out[r * stride + v] = sum;
    }
  }
}

// The tiles of one instruction set: Tile<R, V>::run, vectors taken `Group`
// at a time (the last group smaller) and rows `Rows` at a time (the last
// few one by one). The rows of a tile stay in the first-level cache while
// every group of vectors passes over them.
template <template <size_t, size_t> class Tile, size_t Group, size_t Rows>
void tiled(const float* rows, size_t n, size_t dim, const float* vectors, size_t count, float* out) {
  using Part = void (*)(const float*, size_t, const float*, size_t, float*, const float*, size_t);
  static constexpr auto kWide = []<size_t... V>(std::index_sequence<V...>) {
    return std::array<Part, Group>{&Tile<Rows, V + 1>::run...};
  }
  (std::make_index_sequence<Group>());
  static constexpr auto kSingle = []<size_t... V>(std::index_sequence<V...>) {
    return std::array<Part, Group>{&Tile<1, V + 1>::run...};
  }
  (std::make_index_sequence<Group>());
  size_t r = 0;
  // The groups of a tile fetch the next tile's rows ahead, each its share
  // of them, so that the fetches are spread over the whole tile.
  const size_t groups = (count + Group - 1) / Group;
  for (; r + Rows <= n; r += Rows) {
    const bool ahead = r + 2 * Rows <= n;
    for (size_t j = 0, g = 0; j < count; j += Group, ++g) {
      const size_t from = Rows * g / groups;
      const size_t to = Rows * (g + 1) / groups;
      kWide[std::min(Group, count - j) - 1](rows + r * dim, dim, vectors + j * dim, count, out + r * count + j,
                                            ahead ? rows + (r + Rows + from) * dim : nullptr, ahead ? to - from : 0);
    }
  }
  for (; r < n; ++r) {
    for (size_t j = 0; j < count; j += Group) {
      kSingle[std::min(Group, count - j) - 1](rows + r * dim, dim, vectors + j * dim, count, out + r * count + j,
                                              nullptr, 0);
    }
  }
}

// run(rows, dim, vectors, stride, out, next, nextRows): the nextRows rows
// from `next`, of the tile after this one, are to be fetched ahead.
template <size_t R, size_t V>
struct Tile256 {
  static void run(const float* rows, size_t dim, const float* v, size_t stride, float* out, const float*, size_t) {
    tile256<R, V>(rows, dim, v, stride, out);
  }
};
template <size_t R, size_t V>
struct Tile512 {
  static void run(const float* rows, size_t dim, const float* v, size_t stride, float* out, const float* next,
                  size_t nextRows) {
    tile512<R, V>(rows, dim, v, stride, out, next, nextRows);
  }
};

// Sixteen registers: three rows by three vectors is nine sums and six
// chunks. Thirty-two: up to three vectors, eight rows (at most twenty-four
// sums, three vector chunks and a row chunk), so each vector chunk serves
// eight rows; more vectors go four at a time over six rows (twenty-four
// sums, four chunks and one).
void avx2Block(const float* rows, size_t n, size_t dim, const float* vectors, size_t count, float* out) {
  if (count == 1) return tiled<Tile256, 1, 4>(rows, n, dim, vectors, count, out);
  if (count == 2) return tiled<Tile256, 2, 4>(rows, n, dim, vectors, count, out);
  tiled<Tile256, 3, 3>(rows, n, dim, vectors, count, out);
}

void avx512Block(const float* rows, size_t n, size_t dim, const float* vectors, size_t count, float* out) {
  if (count == 1) return tiled<Tile512, 1, 8>(rows, n, dim, vectors, count, out);
  if (count == 2) return tiled<Tile512, 2, 8>(rows, n, dim, vectors, count, out);
  if (count == 3) return tiled<Tile512, 3, 8>(rows, n, dim, vectors, count, out);
  tiled<Tile512, 4, 6>(rows, n, dim, vectors, count, out);
}

#endif

BlockKernel widestKernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return &avx512Block;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &avx2Block;
#endif
  return &plainBlock;
}

// The products of rows [start, start + rows) into `products`, then the body.
void computeBlock(BlockKernel kernel, const float* matrix, size_t start, size_t rows, size_t dim, const float* vectors,
                  size_t count, const RowProducts::Body& body, std::vector<float>& products) {
  products.resize(rows * count);
  kernel(matrix + start * dim, rows, dim, vectors, count, products.data());
  body(start, rows, products.data());
}

// One call of compute, its blocks taken in turn by the caller and the
// workers that join it.
struct Job {
  BlockKernel kernel;
  const float* matrix;
  size_t rows;
  size_t dim;
  const float* vectors;
  size_t count;
  const RowProducts::Body* body;
  size_t blocks;
  const std::atomic<bool>* cut = nullptr;
  std::atomic<size_t> next{0};

  // Blocks until none is left, or (with cut set) none after the first is.
  // With a cut each block is taken only while it is still the next one, so
  // the blocks taken are always the first `next` and every one is done.
  void work(std::vector<float>& products) {
    for (;;) {
      size_t block = next.load();
      if (cut == nullptr) {
        block = next.fetch_add(1);
      } else {
        do {
          if (block >= blocks || (block > 0 && cut->load(std::memory_order_relaxed))) return;
        } while (!next.compare_exchange_weak(block, block + 1));
      }
      if (block >= blocks) return;
      const size_t start = block * RowProducts::kBlockRows;
      computeBlock(kernel, matrix, start, std::min(RowProducts::kBlockRows, rows - start), dim, vectors, count, *body,
                   products);
    }
  }
};

// Threads kept for the whole process, asleep on a condition variable
// between jobs (never spinning), so a call pays only their wake-up.
// Lock: mutex_ guards job_, seats_, active_ and stop_; busy_ lets one job
// use the workers at a time (a second caller computes its job alone).
class Pool {
 public:
  static Pool& shared() {
    static Pool pool;
    return pool;
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ~Pool() {
    {
      MutexLock guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  // Runs the job with at most `helpers` workers beside the calling thread.
  void run(Job& job, size_t helpers) {
    helpers = std::min(helpers, workers_.size());
    if (helpers == 0 || busy_.exchange(true)) {
      job.work(scratch());
      return;
    }
    {
      MutexLock guard(mutex_);
      job_ = &job;
      seats_ = helpers;
    }
    wake_.notify_all();
    job.work(scratch());
    {
      MutexLock guard(mutex_);
      // No worker joins from here on; wait for those that did.
      job_ = nullptr;
      seats_ = 0;
      done_.wait(guard.unique(), [&] {
        mutex_.assertHeld();  // the wait runs its test with the lock held
        return active_ == 0;
      });
    }
    busy_.store(false);
  }

 private:
  Pool() {
    const size_t cores = usableProcessors();
    for (size_t i = 1; i < cores; ++i) {
      try {
        workers_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // fewer threads to be had: the jobs use those there are
      }
    }
  }

  static std::vector<float>& scratch() {
    thread_local std::vector<float> products;
    return products;
  }

  void serve() {
    MutexLock guard(mutex_);
    for (;;) {
      wake_.wait(guard.unique(), [&] {
        mutex_.assertHeld();  // the wait runs its test with the lock held
        return stop_ || (job_ != nullptr && seats_ > 0);
      });
      if (stop_) return;
      Job* job = job_;
      --seats_;
      ++active_;
      guard.unlock();
      job->work(scratch());
      guard.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }

  std::atomic<bool> busy_{false};
  Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ QUORVIN_GUARDED_BY(mutex_) = nullptr;
  size_t seats_ QUORVIN_GUARDED_BY(mutex_) = 0;
  size_t active_ QUORVIN_GUARDED_BY(mutex_) = 0;
  bool stop_ QUORVIN_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace

void RowProducts::plainRow(const float* row, size_t dim, const float* vectors, size_t count, float* out) {
  plainKernel(row, dim, vectors, count, out);
}

namespace {

size_t computeJob(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                  const RowProducts::Body& body, const std::atomic<bool>* cut) {
  if (rows == 0 || count == 0) return rows;
  static const BlockKernel kernel = widestKernel();
  const size_t blocks = (rows + RowProducts::kBlockRows - 1) / RowProducts::kBlockRows;
  Job job{kernel, matrix, rows, dim, vectors, count, &body, blocks, cut};
  Pool::shared().run(job, rows / kRowsPerThread);
  return std::min(rows, job.next.load() * RowProducts::kBlockRows);
}

}  // namespace

void RowProducts::compute(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                          const Body& body) {
  computeJob(matrix, rows, dim, vectors, count, body, nullptr);
}

size_t RowProducts::compute(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                            const Body& body, const std::atomic<bool>& cut) {
  return computeJob(matrix, rows, dim, vectors, count, body, &cut);
}

}  // namespace quorvin

#include "search/RowProducts.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace quorvin {

namespace {

// Vectors multiplied with a row at once: their sums stay in registers.
constexpr size_t kGroup = 8;
// The fewest rows worth a thread.
constexpr size_t kRowsPerThread = 8 * RowProducts::kBlockRows;

using RowKernel = void (*)(const float* row, size_t dim, const float* vectors, size_t count, float* out);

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

// M vectors (at most kGroup) against one row, 16 floats at a time, into two
// sets of sums (even and odd steps) so that the additions overlap.
template <size_t M>
__attribute__((target("avx512f"))) void group512(const float* row, size_t dim, const float* vectors, float* out) {
  __m512 even[M];
  __m512 odd[M];
  for (size_t j = 0; j < M; ++j) even[j] = odd[j] = _mm512_setzero_ps();
  size_t d = 0;
  for (; d + 32 <= dim; d += 32) {
    const __m512 x = _mm512_loadu_ps(row + d);
    const __m512 y = _mm512_loadu_ps(row + d + 16);
    for (size_t j = 0; j < M; ++j) {
      even[j] = _mm512_fmadd_ps(x, _mm512_loadu_ps(vectors + j * dim + d), even[j]);
      odd[j] = _mm512_fmadd_ps(y, _mm512_loadu_ps(vectors + j * dim + d + 16), odd[j]);
    }
  }
  for (; d + 16 <= dim; d += 16) {
    const __m512 x = _mm512_loadu_ps(row + d);
    for (size_t j = 0; j < M; ++j) even[j] = _mm512_fmadd_ps(x, _mm512_loadu_ps(vectors + j * dim + d), even[j]);
  }
  for (size_t j = 0; j < M; ++j) {
    float sum = sum512(_mm512_add_ps(even[j], odd[j]));
    for (size_t e = d; e < dim; ++e) sum += row[e] * vectors[j * dim + e];
    out[j] = sum;
  }
}

template <size_t M>
__attribute__((target("avx2,fma"))) void group256(const float* row, size_t dim, const float* vectors, float* out) {
  __m256 even[M];
  __m256 odd[M];
  for (size_t j = 0; j < M; ++j) even[j] = odd[j] = _mm256_setzero_ps();
  size_t d = 0;
  for (; d + 16 <= dim; d += 16) {
    const __m256 x = _mm256_loadu_ps(row + d);
    const __m256 y = _mm256_loadu_ps(row + d + 8);
    for (size_t j = 0; j < M; ++j) {
      even[j] = _mm256_fmadd_ps(x, _mm256_loadu_ps(vectors + j * dim + d), even[j]);
      odd[j] = _mm256_fmadd_ps(y, _mm256_loadu_ps(vectors + j * dim + d + 8), odd[j]);
    }
  }
  for (; d + 8 <= dim; d += 8) {
    const __m256 x = _mm256_loadu_ps(row + d);
    for (size_t j = 0; j < M; ++j) even[j] = _mm256_fmadd_ps(x, _mm256_loadu_ps(vectors + j * dim + d), even[j]);
  }
  for (size_t j = 0; j < M; ++j) {
    float sum = sum256(_mm256_add_ps(even[j], odd[j]));
    for (size_t e = d; e < dim; ++e) sum += row[e] * vectors[j * dim + e];
    out[j] = sum;
  }
}

template <size_t M>
struct Wide512 {
  static void run(const float* row, size_t dim, const float* v, float* out) { group512<M>(row, dim, v, out); }
};
template <size_t M>
struct Wide256 {
  static void run(const float* row, size_t dim, const float* v, float* out) { group256<M>(row, dim, v, out); }
};

// The vectors in groups of kGroup, the last one smaller; Group<M> is the
// kernel for M vectors.
template <template <size_t> class Group>
void grouped(const float* row, size_t dim, const float* vectors, size_t count, float* out) {
  using Part = void (*)(const float*, size_t, const float*, float*);
  static constexpr Part kParts[kGroup] = {&Group<1>::run, &Group<2>::run, &Group<3>::run, &Group<4>::run,
                                          &Group<5>::run, &Group<6>::run, &Group<7>::run, &Group<8>::run};
  for (size_t j = 0; j < count; j += kGroup)
    kParts[std::min(kGroup, count - j) - 1](row, dim, vectors + j * dim, out + j);
}

#endif

RowKernel widestKernel() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx512f")) return &grouped<Wide512>;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &grouped<Wide256>;
#endif
  return &plainKernel;
}

// The products of rows [start, start + rows) into `products`, then the body.
void computeBlock(RowKernel kernel, const float* matrix, size_t start, size_t rows, size_t dim, const float* vectors,
                  size_t count, const RowProducts::Body& body, std::vector<float>& products) {
  products.resize(rows * count);
  for (size_t r = 0; r < rows; ++r) kernel(matrix + (start + r) * dim, dim, vectors, count, &products[r * count]);
  body(start, rows, products.data());
}

// One call of compute, its blocks taken in turn by the caller and the
// workers that join it.
struct Job {
  RowKernel kernel;
  const float* matrix;
  size_t rows;
  size_t dim;
  const float* vectors;
  size_t count;
  const RowProducts::Body* body;
  size_t blocks;
  std::atomic<size_t> next{0};

  // Blocks until none is left.
  void work(std::vector<float>& products) {
    for (size_t block = next.fetch_add(1); block < blocks; block = next.fetch_add(1)) {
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
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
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

void RowProducts::compute(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                          const Body& body) {
  if (rows == 0 || count == 0) return;
  static const RowKernel kernel = widestKernel();
  Job job{kernel, matrix, rows, dim, vectors, count, &body, (rows + kBlockRows - 1) / kBlockRows};
  Pool::shared().run(job, rows / kRowsPerThread);
}

}  // namespace quorvin

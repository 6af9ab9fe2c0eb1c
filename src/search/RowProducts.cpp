#include "search/RowProducts.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvin {

namespace {

// Vectors multiplied with a row at once: their sums stay in registers.
constexpr size_t kGroup = 8;
// Rows handed to the body at a time, and the fewest rows worth a thread.
constexpr size_t kBlockRows = 4096;
constexpr size_t kRowsPerThread = kBlockRows;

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

// Rows [first, end) in blocks: the products of each block, then the body.
void computeRange(RowKernel kernel, const float* matrix, size_t first, size_t end, size_t dim, const float* vectors,
                  size_t count, const RowProducts::Body& body) {
  std::vector<float> products(std::min(kBlockRows, end - first) * count);
  for (size_t start = first; start < end; start += kBlockRows) {
    const size_t rows = std::min(kBlockRows, end - start);
    for (size_t r = 0; r < rows; ++r) kernel(matrix + (start + r) * dim, dim, vectors, count, &products[r * count]);
    body(start, rows, products.data());
  }
}

}  // namespace

void RowProducts::plainRow(const float* row, size_t dim, const float* vectors, size_t count, float* out) {
  plainKernel(row, dim, vectors, count, out);
}

void RowProducts::compute(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                          const Body& body) {
  if (rows == 0 || count == 0) return;
  static const RowKernel kernel = widestKernel();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t parts = std::clamp<size_t>(rows / kRowsPerThread, 1, cores);
  // Each part a whole number of blocks, so blocks never straddle two threads.
  const size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  const size_t blocksPerPart = (blocks + parts - 1) / parts;
  std::vector<std::thread> helpers;
  for (size_t part = 1; part < parts; ++part) {
    const size_t first = std::min(rows, part * blocksPerPart * kBlockRows);
    const size_t end = std::min(rows, first + blocksPerPart * kBlockRows);
    if (first >= end) break;
    try {
      helpers.emplace_back(computeRange, kernel, matrix, first, end, dim, vectors, count, std::cref(body));
    } catch (const std::system_error&) {
      // No thread to be had: this one computes the part.
      computeRange(kernel, matrix, first, end, dim, vectors, count, body);
    }
  }
  computeRange(kernel, matrix, 0, std::min(rows, blocksPerPart * kBlockRows), dim, vectors, count, body);
  for (auto& helper : helpers) helper.join();
}

}  // namespace quorvin

#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace quorvin {

// Dot products of every row of a row-major float matrix with a few vectors,
// in one pass over the matrix: each row is read once and multiplied with all
// the vectors while it is in the cache. Uses the widest vector unit the
// processor has (AVX-512, AVX2 with FMA, or plain C++), and for large
// matrices the threads of a pool kept asleep between calls.
class RowProducts {
 public:
  // Rows handed to the body at a time: every block but the last is this
  // long and starts at a multiple of it.
  static constexpr size_t kBlockRows = 1024;

  // Called with a block of rows, from `first`, `rows` long, and their
  // products (rows x count, row-major); calls for different blocks may come
  // at once from different threads. It must not throw.
  using Body = std::function<void(size_t first, size_t rows, const float* products)>;

  // body for blocks covering the `rows` rows of `matrix` (`dim` floats each),
  // each row's product j being its dot product with vectors[j * dim ...]:
  // `count` vectors packed one after another.
  static void compute(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                      const Body& body);
  // The same, but once `cut` is set no block after the first is started:
  // the blocks done are the first ones, and the rows they cover are
  // returned (`rows` when cut stays clear).
  static size_t compute(const float* matrix, size_t rows, size_t dim, const float* vectors, size_t count,
                        const Body& body, const std::atomic<bool>& cut);

  // The products of one row, written to out[0 .. count), with the plain C++
  // kernel whatever the processor: what the wide kernels are checked against.
  static void plainRow(const float* row, size_t dim, const float* vectors, size_t count, float* out);
};

}  // namespace quorvin

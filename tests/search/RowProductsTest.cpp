// The one-pass dot products of matrix rows with a few vectors, checked
// against sums in double on random data of every shape the kernels split by.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "search/RowProducts.h"

namespace quorvin::test {
namespace {

std::vector<float> randomFloats(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> values(n);
  for (float& v : values) v = uniform(rng);
  return values;
}

double exactDot(const float* a, const float* b, size_t dim) {
  double sum = 0;
  for (size_t d = 0; d < dim; ++d) sum += double(a[d]) * b[d];
  return sum;
}

TEST(RowProducts, EveryRowTimesEveryVector) {
  struct Case {
    size_t rows;
    size_t dim;
    size_t count;
  } cases[] = {
      {1, 1, 1},    {5, 7, 3},     {3, 8, 2},     {4, 15, 8},     {9, 16, 9},
      {2, 17, 5},   {6, 33, 16},   {4097, 24, 3}, {70000, 20, 4},  // several threads, a last short block
      {40, 768, 3}, {10, 768, 30}, {1, 768, 7},
      {11, 19, 1},  {13, 33, 2},   {23, 768, 1},  {17, 40, 3},     {14, 48, 6},  // whole tiles and single rows after
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("rows " + std::to_string(c.rows) + ", dim " + std::to_string(c.dim) + ", vectors " +
                 std::to_string(c.count));
    std::mt19937 rng(static_cast<unsigned>(c.rows * 31 + c.dim * 7 + c.count));
    const std::vector<float> matrix = randomFloats(rng, c.rows * c.dim);
    const std::vector<float> vectors = randomFloats(rng, c.count * c.dim);
    std::vector<float> got(c.rows * c.count, NAN);
    std::vector<int> seen(c.rows, 0);
    std::mutex lock;
    RowProducts::compute(matrix.data(), c.rows, c.dim, vectors.data(), c.count,
                         [&](size_t first, size_t rows, const float* products) {
                           std::lock_guard<std::mutex> guard(lock);
                           EXPECT_EQ(first % RowProducts::kBlockRows, 0u);
                           EXPECT_LE(rows, RowProducts::kBlockRows);
                           for (size_t r = 0; r < rows; ++r) {
                             ++seen[first + r];
                             for (size_t j = 0; j < c.count; ++j)
                               got[(first + r) * c.count + j] = products[r * c.count + j];
                           }
                         });
    std::vector<float> plain(c.count);
    for (size_t r = 0; r < c.rows; ++r) {
      ASSERT_EQ(seen[r], 1) << "row " << r;
      RowProducts::plainRow(&matrix[r * c.dim], c.dim, vectors.data(), c.count, plain.data());
      for (size_t j = 0; j < c.count; ++j) {
        const double exact = exactDot(&matrix[r * c.dim], &vectors[j * c.dim], c.dim);
        // Float sums of dim terms of at most 1 each.
        const double tolerance = 1e-6 * double(c.dim) + 1e-6;
        ASSERT_NEAR(got[r * c.count + j], exact, tolerance) << "row " << r << ", vector " << j;
        ASSERT_NEAR(plain[j], exact, tolerance) << "row " << r << ", vector " << j;
      }
    }
  }
}

// Searches run at once share the pool: each call gets every one of its own
// rows once, with its own vectors, whether the pool's threads helped it or not.
TEST(RowProducts, CallsFromSeveralThreadsAtOnceEachGetTheirOwnProducts) {
  constexpr size_t kRows = 50000;
  constexpr size_t kDim = 8;
  std::mt19937 rng(5);
  const std::vector<float> matrix = randomFloats(rng, kRows * kDim);
  std::vector<std::thread> callers;
  std::vector<int> wrong(6, 0);
  for (size_t caller = 0; caller < wrong.size(); ++caller) {
    callers.emplace_back([&, caller] {
      // Vector j of caller c is all (c + 1): each product is (c + 1) times the row's sum.
      const std::vector<float> vectors(2 * kDim, float(caller + 1));
      for (int round = 0; round < 5; ++round) {
        std::vector<float> got(kRows * 2, NAN);
        RowProducts::compute(matrix.data(), kRows, kDim, vectors.data(), 2,
                             [&](size_t first, size_t rows, const float* products) {
                               std::copy(products, products + rows * 2, got.begin() + ptrdiff_t(first * 2));
                             });
        for (size_t r = 0; r < kRows; ++r) {
          double sum = 0;
          for (size_t d = 0; d < kDim; ++d) sum += matrix[r * kDim + d];
          const double want = sum * double(caller + 1);
          if (!(std::fabs(got[r * 2] - want) < 1e-4) || !(std::fabs(got[r * 2 + 1] - want) < 1e-4)) ++wrong[caller];
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (size_t caller = 0; caller < wrong.size(); ++caller) EXPECT_EQ(wrong[caller], 0) << "caller " << caller;
}

// A cut set while the blocks are scored stops them after those already
// taken: the rows returned are the first whole blocks, each scored once and
// right, and no block after them is started, so that each thread scores at
// most the one it had taken past the cut; a cut set before the call still
// scores the first block. Rows for several threads; the blocks past the one
// that sets the cut wait for it, so that it comes while they are scored.
TEST(RowProducts, ACutEndsTheCallAfterTheFirstBlocks) {
  constexpr size_t kRows = 40 * RowProducts::kBlockRows + 77;
  constexpr size_t kDim = 24;
  constexpr size_t kCount = 5;
  std::mt19937 rng(9);
  const std::vector<float> matrix = randomFloats(rng, kRows * kDim);
  const std::vector<float> vectors = randomFloats(rng, kCount * kDim);
  constexpr size_t kBlocks = (kRows + RowProducts::kBlockRows - 1) / RowProducts::kBlockRows;
  struct Case {
    const char* name;
    bool setBefore;
    size_t cutAtBlock;  // the block whose body sets the cut; kBlocks: none
  } cases[] = {{"cut at the fifth block", false, 4},
               {"cut at the first block", false, 0},
               {"cut before the call", true, kBlocks},
               {"no cut", false, kBlocks}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cut{c.setBefore};
    std::mutex lock;
    std::vector<int> seen(kBlocks, 0);
    std::vector<float> got(kRows * kCount, NAN);
    const size_t done = RowProducts::compute(
        matrix.data(), kRows, kDim, vectors.data(), kCount,
        [&](size_t first, size_t rows, const float* products) {
          const size_t block = first / RowProducts::kBlockRows;
          while (block > c.cutAtBlock && !cut.load()) std::this_thread::yield();
          {
            std::lock_guard<std::mutex> guard(lock);
            ++seen[block];
            std::copy(products, products + rows * kCount, got.begin() + ptrdiff_t(first * kCount));
          }
          if (block == c.cutAtBlock) cut.store(true);
        },
        cut);
    const size_t blocksDone = (done + RowProducts::kBlockRows - 1) / RowProducts::kBlockRows;
    if (c.setBefore) {
      EXPECT_EQ(done, RowProducts::kBlockRows);
    } else if (c.cutAtBlock == kBlocks) {
      EXPECT_EQ(done, kRows);
    } else {
      EXPECT_GT(blocksDone, c.cutAtBlock);
      EXPECT_LE(blocksDone, c.cutAtBlock + 1 + std::thread::hardware_concurrency());
      EXPECT_EQ(done, blocksDone * RowProducts::kBlockRows);
    }
    for (size_t b = 0; b < kBlocks; ++b) ASSERT_EQ(seen[b], b < blocksDone ? 1 : 0) << "block " << b;
    std::vector<float> plain(kCount);
    for (size_t r = 0; r < done; ++r) {
      RowProducts::plainRow(&matrix[r * kDim], kDim, vectors.data(), kCount, plain.data());
      for (size_t j = 0; j < kCount; ++j) {
        ASSERT_NEAR(got[r * kCount + j], plain[j], 1e-4) << "row " << r << ", vector " << j;
      }
    }
  }
}

TEST(RowProducts, NoRowsOrNoVectorsCallNothing) {
  const std::vector<float> values(16, 1.0f);
  int calls = 0;
  auto body = [&](size_t, size_t, const float*) { ++calls; };
  RowProducts::compute(values.data(), 0, 16, values.data(), 1, body);
  RowProducts::compute(values.data(), 1, 16, values.data(), 0, body);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quorvin::test

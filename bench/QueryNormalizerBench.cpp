// The per-search text work: normalising a query with the shipped slang
// table, cutting it into words, and pruning an understanding against it.
#include <benchmark/benchmark.h>

#include "search/QueryNormalizer.h"
#include "search/QueryUnderstanding.h"
#include "search/QueryWords.h"

namespace {

const char* kQuery = "gw cari foto cewe pake jilbab ijo lagi nyantai di taman pas sore2";

void BM_Normalize(benchmark::State& state) {
  quorvin::QueryNormalizer normalizer = quorvin::QueryNormalizer::bundled();
  for (auto _ : state) benchmark::DoNotOptimize(normalizer.normalize(kQuery));
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMicrosecond);

void BM_ContentWords(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvin::QueryWords::contentWords(kQuery));
}
BENCHMARK(BM_ContentWords)->Unit(benchmark::kMicrosecond);

void BM_Pruned(benchmark::State& state) {
  quorvin::QueryUnderstanding::Understanding u{"perempuan", "hijab hijau", "taman", "bersantai", "sore hari", ""};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quorvin::QueryUnderstanding::pruned(u, kQuery, "foto perempuan berhijab hijau bersantai di taman sore hari"));
  }
}
BENCHMARK(BM_Pruned)->Unit(benchmark::kMicrosecond);

}  // namespace

// Engine::search on a catalog of 1,000,000 photos of one frame each (3.1 GB,
// written by the benchmark into the temporary folder; skipped when less than
// 10 GB are free there), for one word and for three words and a filler, each
// search followed in the same iteration by its floor: one bare cblas_sgemv
// over the index's own 1,000,000 x 768 matrix. "ratio" is the searches' time
// over the products' time; "words_ms" is the word match alone. The engine
// reads the word match's texts and the looks ahead from its build on, as the
// agent's does; the first search is sent as soon as the engine is there
// and the looks of its results are asked as the agent's answer asks them
// ("first_search_ms"; "first_over_next" is its time over a search's;
// "words_read_s" how long the texts were still being read then), and
// BM_SearchMillionTogether sets eight clients searching at once beside one.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "search/Engine.h"
#include "search/EngineLooks.h"
#include "search/QueryWords.h"
#include "search/SearchIndex.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kItems = 1'000'000;
constexpr size_t kDim = 768;
constexpr int64_t kLimit = 48;  // the search route's default
constexpr uintmax_t kNeededBytes = uintmax_t(10) << 30;

struct Setup {
  bench::TempDir dir;
  std::shared_ptr<Engine> engine;  // closed before its folder goes
  double fillSeconds = 0;
  double engineSeconds = 0;
  // The engine built as the agent builds it, reading the word match's texts
  // and the looks ahead, and a first search sent as soon as it is there,
  // with the looks of its results, which waits for what is still being read;
  // prepareSeconds is how long the texts were still being read then.
  double prepareSeconds = 0;
  double firstSearchSeconds = 0;

  Setup() {
    if (fs::space(dir.path()).available < kNeededBytes) return;
    const fs::path models = dir / "models";
    bench::makeModels(models);
    const fs::path file = dir / "data" / "catalog.sqlite";
    auto t0 = Clock::now();
    bench::fillWordPhotos(file, kItems);
    auto t1 = Clock::now();
    engine = bench::engineWithModels(file, models, false, true);
    fillSeconds = std::chrono::duration<double>(t1 - t0).count();
    engineSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    const auto t2 = Clock::now();
    std::thread prepare([&] {
      engine->prepareWordMatch();
      prepareSeconds = std::chrono::duration<double>(Clock::now() - t2).count();
    });
    std::vector<int64_t> ids;
    for (const auto& result : engine->search("kucing", {}, kLimit, false).results) ids.push_back(result.id());
    benchmark::DoNotOptimize(engine->looks().looks(ids).size());
    firstSearchSeconds = std::chrono::duration<double>(Clock::now() - t2).count();
    prepare.join();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_SearchMillion(benchmark::State& state, const char* query) {
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("under 10 GB free in the temporary folder for the 1,000,000-photo catalog");
    return;
  }
  Engine& engine = *s.engine;
  const SearchIndex& index = engine.index();
  const size_t rows = size_t(index.count());
  const float* matrix = SearchIndexTestAccess::matrix(index);
  bench::XorShift vectors;
  const std::vector<float> v = vectors.unitVector(kDim);
  std::vector<float> scores(rows);
  const std::string text = query;
  const auto words = QueryWords::queryWords(text);
  double searching = 0, floor = 0, wordMatch = 0;
  size_t results = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto out = engine.search(text, {}, kLimit, false);
    auto t1 = Clock::now();
    state.PauseTiming();
    floor += bench::bareProductMilliseconds(matrix, rows, kDim, v.data(), scores.data()) / 1000;
    benchmark::DoNotOptimize(scores.data());
    results = out.results.size();
    wordMatch += bench::millisecondsOf([&] {
      benchmark::DoNotOptimize(engine.catalog().itemsMatchingAny(words, std::nullopt, kLimit * 4, std::nullopt));
    });
    state.ResumeTiming();
    searching += std::chrono::duration<double>(t1 - t0).count();
  }
  const double n = double(state.iterations());
  state.counters["search_ms"] = searching * 1000 / n;
  state.counters["floor_ms"] = floor * 1000 / n;
  state.counters["ratio"] = searching / floor;
  state.counters["words_ms"] = wordMatch / n;
  state.counters["results"] = double(results);
  state.counters["fill_s"] = s.fillSeconds;
  state.counters["engine_start_s"] = s.engineSeconds;
  state.counters["words_read_s"] = s.prepareSeconds;
  state.counters["first_search_ms"] = s.firstSearchSeconds * 1000;
  state.counters["first_over_next"] = s.firstSearchSeconds / (searching / n);
}
BENCHMARK_CAPTURE(BM_SearchMillion, one_word, "kucing")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_SearchMillion, three_words, "kucing hitam di pantai")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// Searches at once: each iteration runs range(0) x kRounds searches from one
// client, then kRounds from each of range(0) clients at once (each its own words),
// then one bare sgemv. speedup is the clients' searches per second over the
// lone client's; the p99 figures are per search, p99_ratio the p99 at once
// over the lone one's.
void BM_SearchMillionTogether(benchmark::State& state) {
  constexpr int kRounds = 6;
  static const char* const kWords[] = {"kucing", "anjing hitam", "burung", "kuda putih",
                                       "sapi",   "ikan merah",   "pantai", "gunung biru"};
  Setup& s = setup();
  if (!s.engine) {
    state.SkipWithError("under 10 GB free in the temporary folder for the 1,000,000-photo catalog");
    return;
  }
  Engine& engine = *s.engine;
  const auto clients = size_t(state.range(0));
  const SearchIndex& index = engine.index();
  const size_t rows = size_t(index.count());
  const float* matrix = SearchIndexTestAccess::matrix(index);
  bench::XorShift vectors;
  const std::vector<float> v = vectors.unitVector(kDim);
  std::vector<float> scores(rows);
  bench::AloneAndTogether runs;
  double floor = 0;
  for (auto _ : state) {
    runs.add(clients, kRounds, [&](size_t c) {
      benchmark::DoNotOptimize(engine.search(kWords[c % std::size(kWords)], {}, kLimit, false).results.data());
    });
    floor += bench::bareProductMilliseconds(matrix, rows, kDim, v.data(), scores.data()) / 1000;
    benchmark::DoNotOptimize(scores.data());
  }
  runs.report(state.counters, floor * 1000 / double(state.iterations()));
  state.counters["p99_ratio"] = state.counters["together_p99_ms"] / state.counters["alone_p99_ms"];
}
BENCHMARK(BM_SearchMillionTogether)
    ->ArgNames({"clients"})
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace quorvin

// The vector index at 100,000 and 1,000,000 rows of 768 floats: one search,
// against the floor of one bare matrix-vector product over the same matrix,
// and the load of every frame from a catalog file with the memory per row.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "search/SearchIndex.h"

namespace quorvin {

namespace {

using bench::check;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 768;
constexpr int64_t kHits = 360;  // the most the search engine asks for

// Every 16th item is a video of 8 frames, the others photos: body(item, frame, ts, vector).
template <class Body>
void forEachFrame(size_t rows, Body body) {
  bench::XorShift vectors;
  int64_t frame = 1;
  for (int64_t item = 1; frame <= int64_t(rows); ++item) {
    const int frames = item % 16 == 0 ? 8 : 1;
    for (int f = 0; f < frames && frame <= int64_t(rows); ++f, ++frame) {
      body(item, frame, frames == 1 ? -1.0 : double(f), vectors.unitVector(kDim));
    }
  }
}

SearchIndex::Vectors hubBank() {
  bench::XorShift vectors;
  vectors.state = 7;
  SearchIndex::Vectors bank;
  for (int i = 0; i < 30; ++i) bank.push_back(vectors.unitVector(kDim));
  return bank;
}

// One filled index at a time, kept while benchmarks of its size run.
std::unique_ptr<SearchIndex> gIndex;
size_t gRows = 0;

void dropIndex() {
  gIndex.reset();
  gRows = 0;
}

SearchIndex& indexOf(size_t rows) {
  if (gRows == rows) return *gIndex;
  dropIndex();
  gIndex = std::make_unique<SearchIndex>();
  int64_t last = 0;
  std::vector<Catalog::Frame> frames;
  forEachFrame(rows, [&](int64_t item, int64_t frame, double ts, std::vector<float> v) {
    if (item != last && !frames.empty()) {
      gIndex->append(last, frames);
      frames.clear();
    }
    last = item;
    frames.push_back({frame, item, ts, std::move(v)});
  });
  gIndex->append(last, frames);
  gIndex->setHubBank(hubBank());
  gRows = rows;
  return *gIndex;
}

// searchZ with range(1) aspect vectors; each search is followed by one bare
// sgemv over the index's own matrix, and floor_ratio is the time of the
// searches over the time of those products.
void BM_SearchZ(benchmark::State& state) {
  const auto rows = size_t(state.range(0));
  SearchIndex& index = indexOf(rows);
  bench::XorShift vectors;
  vectors.state = 99;
  const std::vector<float> query = vectors.unitVector(kDim);
  SearchIndex::Vectors aspects;
  for (int64_t i = 0; i < state.range(1); ++i) aspects.push_back(vectors.unitVector(kDim));
  std::vector<float> scores(rows);
  const float* matrix = SearchIndexTestAccess::matrix(index);
  double searching = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto hits = index.searchZ(query, aspects, kHits);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(hits.data());
    state.PauseTiming();
    floor += bench::bareProductMilliseconds(matrix, rows, kDim, query.data(), scores.data()) / 1000;
    benchmark::DoNotOptimize(scores.data());
    searching += std::chrono::duration<double>(t1 - t0).count();
    state.ResumeTiming();
  }
  state.counters["floor_ms"] = floor * 1000 / double(state.iterations());
  state.counters["floor_ratio"] = searching / floor;
}
BENCHMARK(BM_SearchZ)
    ->ArgNames({"rows", "aspects"})
    ->Args({100'000, 0})
    ->Args({100'000, 2})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// Searches at once: each iteration runs range(1) x kRounds searchZ calls from
// one client, then kRounds from each of range(1) clients at once (each its own
// query), then one bare sgemv. speedup is the clients' searches per second
// over the lone client's; the p99 figures are per search, p99_ratio the p99
// at once over the lone one's.
void BM_SearchZTogether(benchmark::State& state) {
  constexpr int kRounds = 8;
  const auto rows = size_t(state.range(0));
  const auto clients = size_t(state.range(1));
  SearchIndex& index = indexOf(rows);
  std::vector<std::vector<float>> queries;
  bench::XorShift vectors;
  vectors.state = 101;
  for (size_t c = 0; c < clients; ++c) queries.push_back(vectors.unitVector(kDim));
  std::vector<float> scores(rows);
  const float* matrix = SearchIndexTestAccess::matrix(index);
  bench::AloneAndTogether runs;
  double floor = 0;
  for (auto _ : state) {
    runs.add(clients, kRounds,
             [&](size_t c) { benchmark::DoNotOptimize(index.searchZ(queries[c], {}, kHits).data()); });
    floor += bench::bareProductMilliseconds(matrix, rows, kDim, queries[0].data(), scores.data()) / 1000;
    benchmark::DoNotOptimize(scores.data());
  }
  runs.report(state.counters, floor * 1000 / double(state.iterations()));
  state.counters["p99_ratio"] = state.counters["together_p99_ms"] / state.counters["alone_p99_ms"];
}
BENCHMARK(BM_SearchZTogether)
    ->ArgNames({"rows", "clients"})
    ->Args({100'000, 8})
    ->Args({1'000'000, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * int64_t(::sysconf(_SC_PAGESIZE));
}

using bench::check;

// A catalog file holding `rows` frames, written in one transaction.
struct CatalogFile {
  bench::TempDir dir;
  fs::path file;
  explicit CatalogFile(size_t rows) {
    file = dir / "catalog.sqlite";
    sqlite3* db = bench::openNewCatalogForBulkWrite(file);
    bench::ItemWriter item(db);
    sqlite3_stmt* frame = bench::prepare(db, "INSERT INTO frames(id, item_id, ts, emb) VALUES(?, ?, ?, ?)");
    int64_t last = 0;
    forEachFrame(rows, [&](int64_t id, int64_t frameID, double ts, std::vector<float> v) {
      if (id != last) {
        std::string name = std::to_string(id) + (ts < 0 ? ".jpg" : ".mov");
        item.add({.id = id,
                  .volume = "bench",
                  .path = "/" + name,
                  .name = name,
                  .kind = ts < 0 ? "photo" : "video",
                  .size = 1});
        last = id;
      }
      sqlite3_bind_int64(frame, 1, frameID);
      sqlite3_bind_int64(frame, 2, id);
      sqlite3_bind_double(frame, 3, ts);
      sqlite3_bind_blob(frame, 4, v.data(), int(v.size() * sizeof(float)), SQLITE_TRANSIENT);
      check(sqlite3_step(frame), db);
      sqlite3_reset(frame);
    });
    bench::finishBulkWrite(db, {frame});
  }
};

// load of range(0) frames from a catalog file in the page cache, with a hub
// bank set; bytes_per_row is the resident memory the loaded index adds, per row.
void BM_Load(benchmark::State& state) {
  dropIndex();  // the search benchmarks' index
  const auto rows = size_t(state.range(0));
  CatalogFile file(rows);
  Catalog catalog(file.file);
  // One untimed read first, so every timed load finds the file in the page cache.
  quorvin::test::allFrames(catalog,
                           [](const Catalog::Frame& frame) { benchmark::DoNotOptimize(frame.embedding.data()); });
  double perRow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<SearchIndex>();
    index->setHubBank(hubBank());
    const int64_t before = residentBytes();
    state.ResumeTiming();
    index->load(catalog);
    state.PauseTiming();
    if (index->count() != int64_t(rows)) state.SkipWithError("not every frame was loaded");
    perRow = double(residentBytes() - before) / double(rows);
    index.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_row"] = perRow;
}
BENCHMARK(BM_Load)->ArgNames({"rows"})->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvin

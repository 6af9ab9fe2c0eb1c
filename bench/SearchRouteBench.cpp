// GET "/search" through the agent's server, router and main loop on a catalog
// of 100,000 photos of one frame each, for a word held by one path in six
// ("kucing"), a word that matches nothing and a query of three words (and a
// filler), each request followed in the same iteration by its floor: one bare
// cblas_sgemv over the index's own 100,000 x 768 matrix. "p50_ratio" is the
// median answer time over the median product time.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "agent/Startup.h"
#include "http/AgentState.h"
#include "http/HTTPServer.h"
#include "search/Engine.h"
#include "search/SearchIndex.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"
#include "support/RunningAgent.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::check;
using bench::percentile;

constexpr int64_t kItems = 100'000;
constexpr size_t kDim = 768;

// The catalog, the engine on it, the agent's state with its main loop on a
// thread of its own, and its server.
struct Setup {
  bench::TempDir dir;
  fs::path file = dir / "data" / "catalog.sqlite";
  test::LoopThread main;
  std::unique_ptr<AgentState> state;
  std::unique_ptr<HTTPServer> server;

  Setup() {
    const fs::path models = dir / "models";
    bench::makeModels(models);
    bench::fillWordPhotos(file, kItems);
    auto engine = bench::engineWithModels(file, models);
    state = std::make_unique<AgentState>(main.loop);
    test::setUpAgentStateOn(*state, *engine, file, dir / "data");
    state->home = dir.path();
    state->engine = std::move(engine);
    server = std::make_unique<HTTPServer>(0, mainLoopHandler(*state));
  }
  ~Setup() {
    // The server and the loop end before the engine; the engine goes before its folder.
    server.reset();
    main.stop();
    state.reset();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

void BM_SearchRoute(benchmark::State& state, const char* query) {
  Setup& s = setup();
  const SearchIndex& index = s.state->engine->index();
  const size_t rows = size_t(index.count());
  const float* matrix = SearchIndexTestAccess::matrix(index);
  bench::XorShift vectors;
  const std::vector<float> v = vectors.unitVector(kDim);
  std::vector<float> scores(rows);
  const std::string target = "/search?q=" + escaped(query);
  std::vector<double> answers, floors;
  size_t results = 0;
  // Once untimed: the first search reads the word-match texts and the looks.
  test::call(s.server->port(), "GET", target);
  for (auto _ : state) {
    auto t0 = Clock::now();
    test::Answer answer = test::call(s.server->port(), "GET", target);
    auto t1 = Clock::now();
    floors.push_back(bench::bareProductMilliseconds(matrix, rows, kDim, v.data(), scores.data()));
    benchmark::DoNotOptimize(scores.data());
    if (answer.status != 200) {
      state.SkipWithError("the search failed");
      return;
    }
    results = answer.json["results"].size();
    answers.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  state.counters["p50_ms"] = percentile(answers, 0.5);
  state.counters["floor_p50_ms"] = percentile(floors, 0.5);
  state.counters["p50_ratio"] = percentile(answers, 0.5) / percentile(floors, 0.5);
  state.counters["results"] = double(results);
}
BENCHMARK_CAPTURE(BM_SearchRoute, one_word, "kucing")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK_CAPTURE(BM_SearchRoute, no_match, "zebrakuda")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK_CAPTURE(BM_SearchRoute, three_words, "kucing hitam di pantai")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

}  // namespace
}  // namespace quorvin

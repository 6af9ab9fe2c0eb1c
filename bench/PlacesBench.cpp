// Loading the shipped gazetteer, and place lookups over Indonesia and Europe.
#include <benchmark/benchmark.h>

#include <random>

#include "analysis/Places.h"
#include "platform/Resources.h"

namespace {

void BM_LoadPlaces(benchmark::State& state) {
  auto file = quorvin::resourcePath("places.tsv");
  if (!file) {
    state.SkipWithError("places.tsv not found beside the executable");
    return;
  }
  for (auto _ : state) {
    quorvin::Places places(*file);
    benchmark::DoNotOptimize(places.name(-6.2, 106.8));
  }
}
BENCHMARK(BM_LoadPlaces)->Unit(benchmark::kMillisecond);

// Range 0: 0 for points over Java and Bali, 1 for points over Western Europe.
void BM_PlaceName(benchmark::State& state) {
  quorvin::Places& places = quorvin::Places::shared();
  places.name(0, 0);  // loads the table
  std::mt19937 random(42);
  bool java = state.range(0) == 0;
  std::uniform_real_distribution<double> lat(java ? -8.5 : 43, java ? -6 : 53);
  std::uniform_real_distribution<double> lon(java ? 105 : -2, java ? 115 : 15);
  std::vector<std::pair<double, double>> points(4096);
  for (auto& p : points) p = {lat(random), lon(random)};
  size_t i = 0;
  for (auto _ : state) {
    const auto& [la, lo] = points[i++ % points.size()];
    benchmark::DoNotOptimize(places.name(la, lo));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaceName)->Arg(0)->Arg(1);

}  // namespace

// Opening an up-to-date catalog (the schema scripts and every probe) and its backup.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "catalog/Catalog.h"

namespace {

void BM_OpenCatalog(benchmark::State& state) {
  quorvin::bench::TempDir dir;
  { quorvin::Catalog first(dir / "catalog.sqlite"); }
  for (auto _ : state) {
    quorvin::Catalog c(dir / "catalog.sqlite");
    benchmark::DoNotOptimize(&c);
  }
}
BENCHMARK(BM_OpenCatalog)->Unit(benchmark::kMillisecond);

void BM_Backup(benchmark::State& state) {
  quorvin::bench::TempDir dir;
  quorvin::Catalog c(dir / "catalog.sqlite");
  for (auto _ : state) c.backup();
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

}  // namespace

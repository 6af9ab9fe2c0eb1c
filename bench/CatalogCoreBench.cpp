// Opening an up-to-date catalog (the schema scripts and every probe) and its backup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/Catalog.h"

namespace {

std::filesystem::path scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvin-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void BM_OpenCatalog(benchmark::State& state) {
  auto dir = scratch();
  { quorvin::Catalog first(dir / "catalog.sqlite"); }
  for (auto _ : state) {
    quorvin::Catalog c(dir / "catalog.sqlite");
    benchmark::DoNotOptimize(&c);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenCatalog)->Unit(benchmark::kMillisecond);

void BM_Backup(benchmark::State& state) {
  auto dir = scratch();
  quorvin::Catalog c(dir / "catalog.sqlite");
  for (auto _ : state) c.backup();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond);

}  // namespace

// The content hash and the thumbnail of a camera-sized JPEG, against the
// command-line tools that do the same work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "platform/Files.h"
#include "platform/ProcessRunner.h"
#include "support/IndexerAccess.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;

// Times two steps of indexing in this process, hashing a file's content and writing a thumbnail,
// then runs command-line tools on matching inputs as child processes. All the benchmarks share one
// lazily built scratch folder of generated inputs, which they fetch before their timed loops so
// that making it is not measured. The two external thumbnailers go through one helper, which first
// checks that the tool is installed.
constexpr int64_t kFileSize = 5 * 1000 * 1000;
constexpr int kFiles = 16;
// 786,440 bytes: three 256 KiB blocks plus 8. It is both the length of sampled.bin and the byte
// count each hash benchmark reports per iteration, so their throughputs share one base although
// the videos hold 5,000,000 bytes.
constexpr int64_t kSampled = 8 + 3 * 262144;

// Files made once per run, removed at exit.
struct Scratch {
  bench::TempDir temp;
  // Refers into temp, so temp must stay declared above it: members are initialised in declaration
  // order.
  const fs::path& dir = temp.path();
  Scratch() {
    // The fixed seed gives the same bytes in every run, and one generator runs on through all the
    // files, so their contents differ.
    std::mt19937_64 generator(1);
    std::string bytes(static_cast<size_t>(kFileSize), '\0');
    for (int f = 0; f < kFiles; ++f) {
      // 5,000,000 divides by 8, so 625,000 words fill the buffer with no zero tail.
      for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        uint64_t v = generator();
        std::memcpy(bytes.data() + i, &v, 8);
      }
      writeFileAtomically(dir / ("video" + std::to_string(f) + ".mov"), bytes);
    }
    writeFileAtomically(dir / "sampled.bin", bytes.substr(0, static_cast<size_t>(kSampled)));
    runProcess(
        {"/usr/bin/convert", "-size", "4000x3000", "plasma:fractal", "-quality", "92", (dir / "big.jpg").string()},
        std::chrono::minutes(5));
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_ContentHash(benchmark::State& state) {
  const fs::path& dir = scratch().dir;
  int f = 0;
  for (auto _ : state) {
    auto hash = Indexer::contentHash(dir / ("video" + std::to_string(f) + ".mov"), kFileSize);
    benchmark::DoNotOptimize(hash);
    // Takes the files in turn, 0 to 15 and then 0 again.
    f = (f + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kSampled);
}
BENCHMARK(BM_ContentHash)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same 768 KiB through the tool, process start included.
void BM_Sha256sumSampledBytes(benchmark::State& state) {
  std::string file = (scratch().dir / "sampled.bin").string();
  for (auto _ : state) {
    auto result = runProcess({"/usr/bin/sha256sum", file}, std::chrono::seconds(30));
    if (!result.succeeded()) state.SkipWithError("sha256sum failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kSampled);
}
// Wall time, because the hashing happens in a child process whose CPU time is not this thread's.
BENCHMARK(BM_Sha256sumSampledBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Thumbnail(benchmark::State& state) {
  fs::path data = scratch().dir / "data";
  auto catalog = std::make_shared<Catalog>(data / "catalog.sqlite");
  auto indexer = Indexer::create(catalog, nullptr, nullptr);
  fs::path big = scratch().dir / "big.jpg";
  // The id stays 1, so each iteration writes the thumbnail for the same item.
  for (auto _ : state) IndexerTestAccess::writeThumbnail(*indexer, 1, big);
  if (!fs::exists(indexer->thumbnailPath(1))) state.SkipWithError("no thumbnail written");
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

void runThumbnailTool(benchmark::State& state, const std::vector<std::string>& argv) {
  if (::access(argv[0].c_str(), X_OK) != 0) {
    state.SkipWithError((argv[0] + " is not installed").c_str());
    return;
  }
  for (auto _ : state) {
    auto result = runProcess(argv, std::chrono::minutes(1));
    if (!result.succeeded()) state.SkipWithError("the tool failed");
  }
}

void BM_VipsthumbnailCommand(benchmark::State& state) {
  fs::path dir = scratch().dir;
  // libvips reads the bracketed suffix as a save option, JPEG quality 75, equal to the convert run
  // below.
  runThumbnailTool(state, {"/usr/bin/vipsthumbnail", (dir / "big.jpg").string(), "--size", "256", "-o",
                           (dir / "vips-thumb.jpg[Q=75]").string()});
}
BENCHMARK(BM_VipsthumbnailCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertThumbnailCommand(benchmark::State& state) {
  fs::path dir = scratch().dir;
  // The box keeps the aspect ratio, so 4000x3000 becomes 256x192.
  runThumbnailTool(state, {"/usr/bin/convert", (dir / "big.jpg").string(), "-thumbnail", "256x256", "-quality", "75",
                           (dir / "convert-thumb.jpg").string()});
}
BENCHMARK(BM_ConvertThumbnailCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvin

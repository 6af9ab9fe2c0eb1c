// What a folder watch costs: setting it up over a tree (on the caller's
// thread) and delivering a burst of new files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "BenchSupport.h"
#include "indexer/Watchers.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// A tree of `folders` folders in groups of 10 per level, 5 photos in each.
void BM_WatchTree(benchmark::State& state) {
  bench::TempDir scratch;
  int folders = static_cast<int>(state.range(0));
  for (int i = 0; i < folders; ++i) {
    fs::path folder = scratch.path() / std::to_string(i / 100) / std::to_string(i / 10 % 10) / std::to_string(i);
    fs::create_directories(folder);
    for (int p = 0; p < 5; ++p) touch(folder / ("IMG_" + std::to_string(p) + ".jpg"));
  }
  for (auto _ : state) {
    FolderWatcher watcher(scratch.path(), 0.5, [](const auto&) {});
    benchmark::DoNotOptimize(&watcher);
  }
  state.counters["folders/s"] = benchmark::Counter(folders, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WatchTree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 new photos made in a new folder, until every one has been handed
// over; the argument is the latency in milliseconds.
void BM_DeliverNewFiles(benchmark::State& state) {
  constexpr int kFiles = 1000;
  bench::TempDir scratch;
  std::mutex lock;
  std::condition_variable done;
  std::unordered_set<std::string> seen;
  FolderWatcher watcher(scratch.path(), state.range(0) / 1000.0, [&](const std::vector<fs::path>& files) {
    std::lock_guard<std::mutex> hold(lock);
    for (const auto& file : files) seen.insert(file.string());
    done.notify_all();
  });
  int round = 0;
  for (auto _ : state) {
    fs::path folder = scratch.path() / std::to_string(round++);
    fs::create_directory(folder);
    {
      std::lock_guard<std::mutex> hold(lock);
      seen.clear();
    }
    for (int i = 0; i < kFiles; ++i) touch(folder / (std::to_string(i) + ".jpg"));
    std::unique_lock<std::mutex> wait(lock);
    done.wait(wait, [&] { return seen.size() >= kFiles; });
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DeliverNewFiles)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvin

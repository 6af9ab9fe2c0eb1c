// What the journal of the files being read costs per file, with 8 workers
// noting and clearing at once, against its floor: the two bare appends of
// the same lines to a file, without the journal's lock or bookkeeping.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "indexer/UnreadableFiles.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Shared {
  quorvin::test::TempDir dir;
  quorvin::UnreadableFiles files{dir.path()};
  int floorFd = ::open((dir / "floor.journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
};

Shared& shared() {
  static Shared* s = new Shared();  // kept for the process: the threads of every run use it
  return *s;
}

void BM_JournalNoteAndClear(benchmark::State& state) {
  Shared& s = shared();
  const fs::path file = "/home/user/Pictures/2024/Liburan di Bali/IMG_" + std::to_string(state.thread_index()) + ".jpg";
  const quorvin::UnreadableFiles::Version version{4'800'000, 1'700'000'000.25};
  const std::string note = "+123456\t4800000\t41d954fc40100000\t" + file.string() + "\n", cleared = "-123456\n";
  int64_t journal = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    { auto reading = s.files.reading(file, version); }
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(::write(s.floorFd, note.data(), note.size()));
    benchmark::DoNotOptimize(::write(s.floorFd, cleared.data(), cleared.size()));
    auto t2 = Clock::now();
    journal += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    floor += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["journal_us"] = benchmark::Counter(static_cast<double>(journal) / n / 1000, benchmark::Counter::kAvgThreads);
  state.counters["appends_us"] = benchmark::Counter(static_cast<double>(floor) / n / 1000, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(
      static_cast<double>(journal) / static_cast<double>(std::max<int64_t>(floor, 1)), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_JournalNoteAndClear)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

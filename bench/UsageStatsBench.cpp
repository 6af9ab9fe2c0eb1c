// The usage statistics: recording an event beside a bare map update, and
// saving a full day beside writing the same bytes as a whole file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "http/UsageStats.h"
#include "platform/Files.h"

namespace quorvin {
namespace {

using Clock = std::chrono::steady_clock;

// Event names as the agent and the page record them.
std::vector<std::string> eventNames() {
  std::vector<std::string> names = {"app.open",    "scan.start",   "search",        "search.fast",
                                    "search.ok",   "search.slow",  "search.zero",   "search.person",
                                    "search.used", "search.image", "search.similar"};
  for (int i = 0; i < 21; ++i) names.push_back("ui.panel" + std::to_string(i) + ".open");
  return names;
}

constexpr int kBatch = 1000;

// Each iteration: kBatch notes, then kBatch increments of a bare std::map
// over the same names; bare_ratio is the time of the notes over the time of
// the bare updates.
void BM_Note(benchmark::State& state) {
  bench::TempDir dir;
  UsageStats stats(dir / "stats.json", true, false);
  const std::vector<std::string> names = eventNames();
  std::map<std::string, int64_t> bare;
  double noting = 0, updating = 0;
  size_t next = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) stats.note(names[(next + i) % names.size()], 1);
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) bare[names[(next + i) % names.size()]] += 1;
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(bare);
    next += kBatch;
    noting += std::chrono::duration<double>(t1 - t0).count();
    updating += std::chrono::duration<double>(t2 - t1).count();
  }
  const double notes = double(state.iterations()) * kBatch;
  state.counters["note_ns"] = noting * 1e9 / notes;
  state.counters["bare_ns"] = updating * 1e9 / notes;
  state.counters["bare_ratio"] = noting / updating;
}
BENCHMARK(BM_Note)->Unit(benchmark::kMillisecond);

// A day at its limits, 300 search texts of 40 characters and 300 event
// names, saved after one change; then the file's own bytes written whole
// with the same atomic write (the floor: no copy, no serialising).
void BM_SaveFullDay(benchmark::State& state) {
  bench::TempDir dir;
  UsageStats stats(dir / "stats.json", true, true);
  for (int i = 0; i < 300; ++i) {
    std::string text = std::to_string(1000 + i) + " foto kucing hitam di taman sore hari";
    text.resize(40, ' ');
    stats.noteQuery(text, 1);
    stats.note("ui.event" + std::to_string(i), 1 + i);
  }
  stats.saveIfNeeded();
  const std::string bytes = *readWholeFile(dir / "stats.json");
  double saving = 0, writing = 0;
  for (auto _ : state) {
    stats.note("ui.event7", 1);
    auto t0 = Clock::now();
    stats.saveIfNeeded();
    auto t1 = Clock::now();
    writeFileAtomically(dir / "floor.json", bytes);
    auto t2 = Clock::now();
    saving += std::chrono::duration<double>(t1 - t0).count();
    writing += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["save_us"] = saving * 1e6 / n;
  state.counters["write_us"] = writing * 1e6 / n;
  state.counters["write_ratio"] = saving / writing;
  state.counters["file_bytes"] = double(bytes.size());
}
BENCHMARK(BM_SaveFullDay)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvin

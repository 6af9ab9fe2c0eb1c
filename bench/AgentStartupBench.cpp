// The agent's start-up, from the start of the process to its "listening on"
// line, on a catalog of 100,000 videos with 8 frames of 768 floats each
// (2.5 GB, in the page cache) and on one of 1,000,000 photos of one frame
// (3.1 GB; skipped with less than 10 GB free in the temporary folder), with the
// tiny generated models. The catalog is probed whole and every frame is loaded
// into the vector index on the way. Each start is followed by its floors, run
// alone: the sqlite3 shell's "PRAGMA quick_check" of the file and its read of
// every frame blob; "ratio" is the start over the longer of the two. Right
// after "listening on" one GET /search goes to the agent, then a second one:
// "first_search_ms" and "next_search_ms", and "search_ratio" of the two.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "catalog/TrashStore.h"
#include "platform/HTTPClient.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr uintmax_t kNeededBytes = uintmax_t(10) << 30;
constexpr int kDistinctVectors = 1024;  // cycled: the start-up never compares them

using quorvin::bench::check;

// Writes `items` items of `framesPerItem` frames (videos, or photos for one
// frame) on one offline volume, in one transaction, into a catalog the core
// has created.
void writeCatalog(const fs::path& file, int64_t items, int framesPerItem) {
  {
    quorvin::Catalog catalog(file);
    catalog.trash().upsertVolume("bench-disk", "Bench", std::nullopt);
  }
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> pool(kDistinctVectors, std::vector<float>(kDim));
  for (auto& v : pool) {
    double sum = 0;
    for (float& x : v) {
      x = normal(random);
      sum += double(x) * x;
    }
    for (float& x : v) x = float(x / std::sqrt(sum));
  }

  sqlite3* db = quorvin::bench::openForBulkWrite(file.c_str());
  quorvin::bench::ItemWriter item(db);
  const bool videos = framesPerItem > 1;
  sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, ?, ?)");
  int64_t next = 0;
  for (int64_t id = 1; id <= items; ++id) {
    const std::string name = (videos ? "clip" : "photo") + std::to_string(id) + (videos ? ".mov" : ".jpg");
    const std::string path = "/media/" + std::to_string(id % 100) + "/" + name;
    const std::string hash = std::to_string(id);
    item.add({.id = id,
              .volume = "bench-disk",
              .path = path,
              .name = name,
              .kind = videos ? "video" : "photo",
              .mtime = 1700000000,
              .size = 1000000,
              .indexedAt = 1700000000,
              .duration = videos ? 10.0 : 0.0,
              .chash = hash});
    for (int f = 0; f < framesPerItem; ++f) {
      const std::vector<float>& v = pool[size_t(next++ % kDistinctVectors)];
      sqlite3_bind_int64(frame, 1, id);
      sqlite3_bind_double(frame, 2, videos ? 1.25 * f : -1.0);
      sqlite3_bind_blob(frame, 3, v.data(), int(v.size() * sizeof(float)), SQLITE_STATIC);
      check(sqlite3_step(frame), db);
      sqlite3_reset(frame);
    }
  }
  quorvin::bench::finishBulkWrite(db, {frame});
}

// The models and a catalog, removed with the object.
struct Scratch {
  quorvin::bench::TempDir temp;
  const fs::path& dir = temp.path();
  Scratch(int64_t items, int framesPerItem) {
    quorvin::bench::makeModels(dir / "models");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "home");
    writeCatalog(dir / "data" / "catalog.sqlite", items, framesPerItem);
  }
};

// One catalog at a time: the 100,000 x 8 one goes before the 1,000,000 one is made.
std::unique_ptr<Scratch> gScratch;
int64_t gItems = 0;

const Scratch& scratch(int64_t items, int framesPerItem) {
  if (gItems != items) {
    gScratch.reset();
    gItems = 0;
    gScratch = std::make_unique<Scratch>(items, framesPerItem);
    gItems = items;
  }
  return *gScratch;
}

// The seconds the sqlite3 shell takes over the file for the statement.
double shellSeconds(const Scratch& s, const std::string& sql) {
  const auto start = Clock::now();
  quorvin::bench::mustRun(
      {"/bin/sh", "-c",
       "/usr/bin/sqlite3 '" + (s.dir / "data" / "catalog.sqlite").string() + "' '" + sql + "' > /dev/null"});
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Launch {
  double untilListening = 0;  // seconds from the spawn to the "listening on" line
  double engineReady = 0;     // seconds the agent reports for building its engine
  double firstSearch = 0;     // seconds of the GET /search sent right after "listening on"
  double nextSearch = 0;      // and of the one after it
};

// The seconds of one GET /search of a word no item holds (so every text is
// scanned); throws unless it is answered.
double searchSeconds(int port) {
  const auto start = Clock::now();
  const quorvin::HTTPResponse response = quorvin::httpGet(port, "/search?q=kucing", std::chrono::seconds(120));
  if (response.status != 200) throw std::runtime_error("GET /search: " + std::to_string(response.status));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the agent, reads its standard error up to the "listening on" line,
// sends it two searches, then ends it.
Launch launch(const Scratch& s) {
  Launch result;
  const int port = quorvin::bench::freePort();
  const auto start = Clock::now();
  quorvin::test::Child agent = quorvin::test::spawnReadingStderr(
      QUORVIN_AGENT_BINARY,
      {"HOME=" + (s.dir / "home").string(), "QUORVIN_MODELS=" + (s.dir / "models").string(),
       "QUORVIN_CATALOG=" + (s.dir / "data" / "catalog.sqlite").string(), "QUORVIN_PORT=" + std::to_string(port)});
  const std::regex ready("engine ready in ([0-9]+) ms");
  std::string text;
  bool listening = false;
  char buffer[4096];
  ssize_t n;
  while (!listening && (n = ::read(agent.stderrFd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, size_t(n));
    if (text.find("listening on ") != std::string::npos && text.back() == '\n') {
      result.untilListening = std::chrono::duration<double>(Clock::now() - start).count();
      listening = true;
    }
  }
  std::string failure;
  if (listening) {
    try {
      result.firstSearch = searchSeconds(port);
      result.nextSearch = searchSeconds(port);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  ::close(agent.stderrFd);
  ::kill(agent.pid, SIGTERM);
  ::waitpid(agent.pid, nullptr, 0);
  if (!failure.empty()) throw std::runtime_error(failure);
  std::smatch match;
  if (!listening || !std::regex_search(text, match, ready)) throw std::runtime_error("the agent said: " + text);
  result.engineReady = std::stod(match[1].str()) / 1000;
  return result;
}

// range(0) items of range(1) frames each.
void BM_StartUntilListening(benchmark::State& state) {
  const int64_t items = state.range(0);
  const int framesPerItem = int(state.range(1));
  if (items >= 1'000'000 && fs::space(fs::temp_directory_path()).available < kNeededBytes) {
    state.SkipWithError("under 10 GB free in the temporary folder for the 1,000,000-photo catalog");
    return;
  }
  const Scratch& s = scratch(items, framesPerItem);
  launch(s);  // once untimed: the hub bank file is written, the file is in the page cache
  double starts = 0, floors = 0, checks = 0, reads = 0, firstSearches = 0, nextSearches = 0;
  for (auto _ : state) {
    Launch l;
    try {
      l = launch(s);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const double check = shellSeconds(s, "PRAGMA quick_check");
    const double read = shellSeconds(s, "SELECT emb FROM frames");
    state.SetIterationTime(l.untilListening);
    state.counters["engine_ready_s"] = l.engineReady;
    starts += l.untilListening;
    firstSearches += l.firstSearch;
    nextSearches += l.nextSearch;
    floors += std::max(check, read);
    checks += check;
    reads += read;
  }
  const double n = double(state.iterations());
  state.counters["floor_check_s"] = checks / n;
  state.counters["floor_read_s"] = reads / n;
  state.counters["ratio"] = starts / floors;
  state.counters["first_search_ms"] = firstSearches * 1000 / n;
  state.counters["next_search_ms"] = nextSearches * 1000 / n;
  state.counters["search_ratio"] = firstSearches / nextSearches;
  state.counters["items"] = double(items);
  state.counters["frames"] = double(items * framesPerItem);
}
BENCHMARK(BM_StartUntilListening)
    ->ArgNames({"items", "frames"})
    ->Args({100'000, 8})
    ->Args({1'000'000, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace

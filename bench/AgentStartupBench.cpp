// The agent's start-up, from the start of the process to its "listening on"
// line, on a catalog of 100,000 items with 800,000 frames of 768 floats
// (2.5 GB, in the page cache) and the tiny generated models. The catalog is
// probed whole and every frame is loaded into the vector index on the way.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kItems = 100'000;
constexpr int kFramesPerItem = 8;
constexpr int kDim = 768;
constexpr int kDistinctVectors = 1024;  // cycled: the start-up never compares them

using quorvin::bench::check;

// Writes kItems videos of kFramesPerItem frames on one offline volume, in one
// transaction, into a catalog the core has created.
void writeCatalog(const fs::path& file) {
  {
    quorvin::Catalog catalog(file);
    catalog.upsertVolume("bench-disk", "Bench", std::nullopt);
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
  sqlite3_stmt* item = quorvin::bench::prepare(
      db,
      "INSERT INTO items(id, volume_uuid, rel_path, name, kind, mtime, size, indexed_at, duration, chash) "
      "VALUES(?, 'bench-disk', ?, ?, 'video', 1700000000, 1000000, 1700000000, 10, ?)");
  sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, ?, ?)");
  int64_t next = 0;
  for (int64_t id = 1; id <= kItems; ++id) {
    const std::string name = "clip" + std::to_string(id) + ".mov";
    const std::string path = "/videos/" + std::to_string(id % 100) + "/" + name;
    const std::string hash = std::to_string(id);
    sqlite3_bind_int64(item, 1, id);
    sqlite3_bind_text(item, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(item, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(item, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(item), db);
    sqlite3_reset(item);
    for (int f = 0; f < kFramesPerItem; ++f) {
      const std::vector<float>& v = pool[size_t(next++ % kDistinctVectors)];
      sqlite3_bind_int64(frame, 1, id);
      sqlite3_bind_double(frame, 2, 1.25 * f);
      sqlite3_bind_blob(frame, 3, v.data(), int(v.size() * sizeof(float)), SQLITE_STATIC);
      check(sqlite3_step(frame), db);
      sqlite3_reset(frame);
    }
  }
  quorvin::bench::finishBulkWrite(db, {item, frame});
}

// The models and the catalog, made once and removed at exit.
struct Scratch {
  quorvin::bench::TempDir temp;
  const fs::path& dir = temp.path();
  Scratch() {
    quorvin::bench::makeModels(dir / "models");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "home");
    writeCatalog(dir / "data" / "catalog.sqlite");
  }
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

struct Launch {
  double untilListening = 0;  // seconds from the spawn to the "listening on" line
  double engineReady = 0;     // seconds the agent reports for building its engine
};

// Starts the agent, reads its standard error up to the "listening on" line,
// then ends it.
Launch launch(const Scratch& s) {
  Launch result;
  const auto start = Clock::now();
  quorvin::test::Child agent = quorvin::test::spawnReadingStderr(
      QUORVIN_AGENT_BINARY, {"HOME=" + (s.dir / "home").string(), "QUORVIN_MODELS=" + (s.dir / "models").string(),
                             "QUORVIN_CATALOG=" + (s.dir / "data" / "catalog.sqlite").string(),
                             "QUORVIN_PORT=" + std::to_string(quorvin::bench::freePort())});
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
  ::close(agent.stderrFd);
  ::kill(agent.pid, SIGTERM);
  ::waitpid(agent.pid, nullptr, 0);
  std::smatch match;
  if (!listening || !std::regex_search(text, match, ready)) throw std::runtime_error("the agent said: " + text);
  result.engineReady = std::stod(match[1].str()) / 1000;
  return result;
}

void BM_StartUntilListening(benchmark::State& state) {
  const Scratch& s = scratch();
  launch(s);  // once untimed: the hub bank file is written, the file is in the page cache
  for (auto _ : state) {
    Launch l;
    try {
      l = launch(s);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(l.untilListening);
    state.counters["engine_ready_s"] = l.engineReady;
  }
  state.counters["items"] = double(kItems);
  state.counters["frames"] = double(kItems * kFramesPerItem);
}
BENCHMARK(BM_StartUntilListening)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// The floor: the sqlite3 shell reading every frame blob of the same file.
void BM_ShellReadsEveryFrameBlob(benchmark::State& state) {
  const Scratch& s = scratch();
  const std::string read =
      "/usr/bin/sqlite3 '" + (s.dir / "data" / "catalog.sqlite").string() + "' 'SELECT emb FROM frames' > /dev/null";
  for (auto _ : state) quorvin::bench::mustRun({"/bin/sh", "-c", read});
}
BENCHMARK(BM_ShellReadsEveryFrameBlob)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

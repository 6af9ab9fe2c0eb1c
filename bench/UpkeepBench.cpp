// The agent's upkeep: the image-encoder measurement on 32 thumbnails with
// the tiny generated image model, beside 32 bare embeddings on one 2-thread
// encoder (its floor); two requests for a measurement at once, beside one;
// and GET "/status" through the router while the catalog backup copies a
// catalog of 100,000 items, beside the same requests with no backup running.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "agent/EncoderBench.h"
#include "agent/Upkeep.h"
#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;
using quorvin::bench::percentile;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double processCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// 32 item thumbnails of 256 px as the indexer writes them, and the models.
struct Thumbnails {
  quorvin::bench::TempDir temp;
  quorvin::EncoderBenchPlaces places{temp / "thumbs", temp / "models", temp / "coreml-cache"};
  Thumbnails() {
    quorvin::bench::makeModels(places.modelsRoot);
    fs::create_directories(places.thumbsDir);
    for (int id = 1; id <= quorvin::kBenchImages; ++id) {
      quorvin::bench::mustRun({"/usr/bin/convert", "-seed", std::to_string(id), "-size", "256x192", "plasma:fractal",
                               "-quality", "75", (places.thumbsDir / (std::to_string(id) + ".jpg")).string()});
    }
  }
};

const Thumbnails& thumbnails() {
  static Thumbnails t;
  return t;
}

// benchEncoders as runEncoderBench runs it (thumbnails read, encoder made and
// warmed up, 4 embeddings in flight), then the floor: the same 32 prepared
// pictures embedded one after another by one 2-thread encoder made beforehand.
// prepare32_ms is the reading of the 32 thumbnails alone.
void BM_EncoderMeasurement(benchmark::State& state) {
  const auto& places = thumbnails().places;
  std::vector<quorvin::PreparedImage> images;
  for (const auto& file : quorvin::benchThumbnails(places.thumbsDir, quorvin::kBenchImages)) {
    images.push_back(quorvin::prepareImage(file));
  }
  quorvin::ImageEncoder floor(places.modelsRoot / "siglip2_image.onnx", quorvin::kBenchThreads,
                              quorvin::ImageEncoder::Accelerator::cpu, std::nullopt);
  double wall = 0, cpu = 0, floorWall = 0, floorCPU = 0, prepareWall = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (const auto& file : quorvin::benchThumbnails(places.thumbsDir, quorvin::kBenchImages)) {
      benchmark::DoNotOptimize(quorvin::prepareImage(file));
    }
    prepareWall += secondsSince(t0);
    t0 = Clock::now();
    double c0 = processCPUSeconds();
    json result = quorvin::benchEncoders(places, quorvin::kBenchImages);
    wall += secondsSince(t0);
    cpu += processCPUSeconds() - c0;
    if (result.contains("error")) state.SkipWithError(result["error"].get<std::string>().c_str());
    t0 = Clock::now();
    c0 = processCPUSeconds();
    for (const auto& image : images) benchmark::DoNotOptimize(floor.embed(image));
    floorWall += secondsSince(t0);
    floorCPU += processCPUSeconds() - c0;
  }
  const double n = double(state.iterations());
  state.counters["measure_ms"] = 1000 * wall / n;
  state.counters["measure_cpu_ms"] = 1000 * cpu / n;
  state.counters["floor_ms"] = 1000 * floorWall / n;
  state.counters["prepare32_ms"] = 1000 * prepareWall / n;
  state.counters["floor_cpu_ms"] = 1000 * floorCPU / n;
  state.counters["wall_ratio"] = wall / floorWall;
  state.counters["cpu_ratio"] = cpu / floorCPU;
}
BENCHMARK(BM_EncoderMeasurement)->Iterations(5)->Unit(benchmark::kMillisecond);

// `requests` measurements asked for at once on a loop: one runs, the others
// share its result.
void BM_MeasurementRequestsAtOnce(benchmark::State& state) {
  const auto& places = thumbnails().places;
  quorvin::bench::TempDir data;
  quorvin::test::LoopThread main;
  quorvin::WorkQueue utility("quorvin.utility", 4, quorvin::ThreadPriority::utility);
  auto bench = std::make_shared<quorvin::EncoderBench>(main.loop, utility, places, data / "encoder-bench.json");
  const int requests = int(state.range(0));
  for (auto _ : state) {
    std::atomic<int> answered{0};
    std::promise<void> all;
    main.loop.post([&] {
      for (int i = 0; i < requests; ++i) {
        bench->run([&](const json&) {
          if (++answered == requests) all.set_value();
        });
      }
    });
    all.get_future().wait();
  }
  state.counters["requests"] = requests;
}
BENCHMARK(BM_MeasurementRequestsAtOnce)
    ->Arg(1)
    ->Arg(2)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int64_t kItems = 100'000;

// A catalog of kItems photos with one frame of 768 floats each (about 330 MB).
void writeCatalog(const fs::path& file) {
  sqlite3* db = quorvin::bench::openNewCatalogForBulkWrite(file);
  quorvin::bench::ItemWriter item(db);
  sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, -1, ?)");
  quorvin::bench::XorShift random;
  std::vector<std::vector<float>> pool;
  for (int i = 0; i < 256; ++i) pool.push_back(random.unitVector(768));
  for (int64_t id = 1; id <= kItems; ++id) {
    const std::string name = "p" + std::to_string(id) + ".jpg";
    const std::string path = "/photos/" + std::to_string(id % 100) + "/" + name;
    const std::string hash = std::to_string(id);
    item.add({.id = id,
              .volume = "bench",
              .path = path,
              .name = name,
              .mtime = 1700000000,
              .size = 1000000,
              .indexedAt = 1700000000,
              .chash = hash});
    const auto& v = pool[size_t(id) % pool.size()];
    sqlite3_bind_int64(frame, 1, id);
    sqlite3_bind_blob(frame, 2, v.data(), int(v.size() * sizeof(float)), SQLITE_STATIC);
    quorvin::bench::check(sqlite3_step(frame), db);
    sqlite3_reset(frame);
  }
  quorvin::bench::finishBulkWrite(db, {frame});
}

// GET "/status" answered by the router on the main loop, in milliseconds.
double statusMilliseconds(quorvin::AgentState& agent) {
  quorvin::Request request;
  request.method = "GET";
  request.path = "/status";
  Clock::time_point t0 = Clock::now();
  quorvin::test::routeOnLoop(agent, request).wait();
  return 1000 * secondsSince(t0);
}

void BM_StatusDuringBackup(benchmark::State& state) {
  quorvin::bench::TempDir data;
  const fs::path catalog = data / "catalog.sqlite";
  writeCatalog(catalog);
  quorvin::bench::makeModels(data / "models");
  quorvin::test::LoopThread main;
  quorvin::AgentState agent(main.loop);
  quorvin::test::setUpAgentState(agent, catalog, data.path());
  agent.engine = quorvin::bench::engineWithModels(catalog, data / "models");

  std::vector<double> idle, during;
  double backupSeconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) idle.push_back(statusMilliseconds(agent));
    std::atomic<bool> copying{true};
    Clock::time_point t0 = Clock::now();
    std::thread backup([&] {
      quorvin::backupJob(agent.engine->catalog());
      copying = false;
    });
    while (copying) during.push_back(statusMilliseconds(agent));
    backup.join();
    backupSeconds += secondsSince(t0);
  }
  const double n = double(state.iterations());
  state.counters["idle_p50_ms"] = percentile(idle, 0.5);
  state.counters["idle_p99_ms"] = percentile(idle, 0.99);
  state.counters["backup_p50_ms"] = percentile(during, 0.5);
  state.counters["backup_p99_ms"] = percentile(during, 0.99);
  state.counters["backup_max_ms"] = percentile(during, 1.0);
  state.counters["answers_during_backup"] = double(during.size()) / n;
  state.counters["backup_s"] = backupSeconds / n;
  state.counters["p99_ratio"] = percentile(during, 0.99) / percentile(idle, 0.99);
}
BENCHMARK(BM_StatusDuringBackup)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

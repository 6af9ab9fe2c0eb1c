// The remote drive routes through the router on a main loop of their own,
// over an engine with the tiny generated models:
// - POST "/remote/files" with 10,000 entries, all unchanged and then all
//   moved, beside one remote-items read plus the same moves in a loop (the
//   floor), and the part the main loop spends on the request (reading the
//   body) beside a bare JSON parse of it;
// - POST "/remote/thumb" of 1600×1200 JPEGs, 4 at once from 4 clients sending
//   4 each, beside `Indexer::indexRemote` of the same pictures on 4 threads,
//   with the latency of GET "/status" meanwhile and on an idle loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "catalog/TrashStore.h"
#include "http/AgentState.h"
#include "http/Router.h"
#include "http/UsageStats.h"
#include "indexer/Indexer.h"
#include "platform/ImageDecoder.h"
#include "platform/PlainText.h"
#include "platform/TextReader.h"
#include "search/Engine.h"
#include "support/Base64.h"
#include "support/LoopThread.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace quorvin;
using bench::percentile;

constexpr const char* kSource = "gdrive:bench";
constexpr int kFiles = 10'000;
constexpr int kThumbsAtOnce = 4;
constexpr int kThumbsEach = 4;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An engine on a catalog holding 10,000 remote photos at "/a/f<i>.jpg", and
// the agent's state around it with its main loop on a thread of its own.
struct Setup {
  bench::TempDir dir;
  test::LoopThread main;
  AgentState state{main.loop};
  std::string jpeg;  // a 1600×1200 JPEG

  Setup() {
    const fs::path models = dir / "models";
    bench::makeModels(models);
    const fs::path file = dir / "data" / "catalog.sqlite";
    fill(file);
    state.catalogPath = file;
    state.engine = bench::engineWithModels(file, models);
    state.stats() = std::make_unique<UsageStats>(dir / "data" / "stats.json", std::nullopt, false);
    state.pixelWork = std::make_unique<WorkQueue>("quorvin.pixel", 4);
    state.importWork = std::make_unique<WorkQueue>("quorvin.import", 4);
    const fs::path picture = dir / "picture.jpg";
    bench::mustRun({"/usr/bin/convert", "-size", "1600x1200", "plasma:fractal", "-quality", "90", picture.string()});
    std::ifstream in(picture, std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ~Setup() {
    // Everything queued has answered; the engine goes before its folder.
    state.importWork.reset();
    state.pixelWork.reset();
    state.engine.reset();
  }

  static void fill(const fs::path& file) {
    sqlite3* db = bench::openNewCatalogForBulkWrite(file);
    bench::check(sqlite3_exec(db, "INSERT INTO volumes(uuid, name, last_seen) VALUES('gdrive:bench', 'bench', 0)",
                              nullptr, nullptr, nullptr),
                 db);
    bench::ItemWriter item(db);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".jpg";
      const std::string path = "/a/" + name;
      const std::string key = "k" + std::to_string(i);
      item.add({.volume = "gdrive:bench",
                .path = path,
                .name = name,
                .mtime = 1000,
                .size = 100,
                .remote = key,
                .chash = std::string(Catalog::kHashMarkers.none)});
    }
    bench::finishBulkWrite(db, {});
  }

  // The route's answer, and the time the handler held the main loop before
  // it handed its work on (when asked for).
  struct Timed {
    Response response;
    double loopMs;
  };
  Timed post(const std::string& path, std::string body, bool timeTheLoop = true) {
    Request request;
    request.method = path == "/status" ? "GET" : "POST";
    request.path = path;
    request.body = std::move(body);
    auto answer = std::make_shared<std::promise<Response>>();
    auto loopMs = std::make_shared<double>(0);
    std::future<Response> future = answer->get_future();
    state.loop.post([this, request = std::move(request), answer, loopMs] {
      const auto start = Clock::now();
      route(state, request, [answer](Response r) { answer->set_value(std::move(r)); });
      *loopMs = msSince(start);
    });
    if (future.wait_for(std::chrono::minutes(10)) != std::future_status::ready) throw std::runtime_error("no answer");
    Response response = future.get();
    if (!timeTheLoop) return {std::move(response), 0};
    // A handler that answers at once sets the answer before its step ends.
    std::promise<void> flushed;
    state.loop.post([&flushed] { flushed.set_value(); });
    flushed.get_future().wait_for(std::chrono::minutes(1));
    return {std::move(response), *loopMs};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The "files" listing of every remote photo under the folder.
std::string listing(const std::string& folder) {
  json files = json::array();
  for (int i = 0; i < kFiles; ++i) {
    files.push_back({{"id", "k" + std::to_string(i)},
                     {"path", folder + "f" + std::to_string(i) + ".jpg"},
                     {"mtime", 1000},
                     {"size", 100},
                     {"kind", "photo"}});
  }
  return json{{"source", kSource}, {"files", files}}.dump();
}

// Argument 0: every entry unchanged; 1: every entry moved from "/a/" to "/b/"
// (the floor moves them back).
void BM_RemoteFiles(benchmark::State& state) {
  Setup& s = setup();
  const bool moved = state.range(0) == 1;
  const std::string body = listing(moved ? "/b/" : "/a/");
  Catalog& catalog = s.state.engine->catalog();
  double routeMs = 0, loopMs = 0, floorMs = 0, parseMs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Setup::Timed answer = s.post("/remote/files", body);
    routeMs += msSince(start);
    loopMs += answer.loopMs;

    state.PauseTiming();
    start = Clock::now();
    auto rows = catalog.trash().remoteItems(kSource);
    if (moved) {
      for (const auto& [key, row] : rows) catalog.trash().moveItem(row.id, "/a/" + row.path.substr(3));
    }
    floorMs += msSince(start);
    if (rows.size() != static_cast<size_t>(kFiles) || (!moved && rows.begin()->second.path.rfind("/a/", 0) != 0)) {
      state.SkipWithError("the catalog is not as the route should have left it");
    }
    start = Clock::now();
    benchmark::DoNotOptimize(json::parse(body));
    parseMs += msSince(start);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = routeMs / n;
  state.counters["floor_ms"] = floorMs / n;
  state.counters["floor_ratio"] = routeMs / floorMs;
  state.counters["loop_ms"] = loopMs / n;
  state.counters["bare_parse_ms"] = parseMs / n;
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_RemoteFiles)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Each move is a statement of its own: seconds per round.
BENCHMARK(BM_RemoteFiles)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Polls GET "/status" on the loop until told to stop; the latencies in ms.
std::vector<double> statusLatencies(Setup& s, const std::atomic<bool>& stop) {
  std::vector<double> latencies;
  while (!stop) {
    const auto start = Clock::now();
    s.post("/status", "", false);
    latencies.push_back(msSince(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return latencies;
}

void BM_RemoteThumbs(benchmark::State& state) {
  Setup& s = setup();
  const std::string encoded = test::base64(s.jpeg);
  Indexer& indexer = s.state.engine->indexer();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(s.jpeg.data()), s.jpeg.size());
  const std::optional<Image> picture = decodeImage(bytes, TextReader::kMaxSide);
  if (!picture) return state.SkipWithError("undecodable picture");

  // The status route on an idle loop.
  std::atomic<bool> stop = false;
  auto idle = std::async(std::launch::async, [&] { return statusLatencies(s, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  const std::vector<double> idleLatencies = idle.get();

  double routeMs = 0, floorMs = 0, decodeMs = 0;
  std::vector<double> busyLatencies;
  std::mutex loopLock;
  std::vector<double> thumbLoopMs;  // each handler's step on the main loop
  int round = 0;
  for (auto _ : state) {
    ++round;
    stop = false;
    auto polling = std::async(std::launch::async, [&] { return statusLatencies(s, stop); });
    auto start = Clock::now();
    std::atomic<bool> failed = false;
    std::vector<std::thread> clients;
    for (int c = 0; c < kThumbsAtOnce; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kThumbsEach; ++i) {
          const std::string id = "t" + std::to_string(round) + "_" + std::to_string(c) + "_" + std::to_string(i);
          const json body = {{"source", kSource}, {"id", id},      {"path", "/thumbs/" + id + ".jpg"},
                             {"kind", "photo"},   {"mtime", 1000}, {"size", 100},
                             {"jpeg", encoded}};
          Setup::Timed timed = s.post("/remote/thumb", body.dump());
          {
            std::lock_guard<std::mutex> lock(loopLock);
            thumbLoopMs.push_back(timed.loopMs);
          }
          const auto* value = std::get_if<Response::JSON>(&timed.response.value());
          if (value == nullptr || value->value.dump() != R"({"ok":true})") failed = true;
        }
      });
    }
    for (auto& client : clients) client.join();
    if (failed) state.SkipWithError("a thumb was not imported");
    routeMs += msSince(start);
    stop = true;
    std::vector<double> latencies = polling.get();
    busyLatencies.insert(busyLatencies.end(), latencies.begin(), latencies.end());

    state.PauseTiming();
    start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> next = 0;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < kThumbsAtOnce * kThumbsEach; i = next++) {
          const std::string id = "p" + std::to_string(round) + "_" + std::to_string(i);
          indexer.indexRemote({.volumeUUID = kSource, .relativePath = "/peer/" + id + ".jpg", .remoteID = id,
                               .kind = Catalog::Kind::photo, .mtime = 1000, .size = 100, .image = picture});
        }
      });
    }
    for (auto& thread : threads) thread.join();
    floorMs += msSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(decodeImage(bytes, TextReader::kMaxSide));
    decodeMs += msSince(start);
    state.ResumeTiming();
  }
  const double imports = static_cast<double>(state.iterations()) * kThumbsAtOnce * kThumbsEach;
  state.counters["route_imports_per_s"] = imports / (routeMs / 1000);
  state.counters["floor_imports_per_s"] = imports / (floorMs / 1000);
  state.counters["floor_ratio"] = routeMs / floorMs;
  state.counters["decode_ms"] = decodeMs / static_cast<double>(state.iterations());
  state.counters["status_p50_ms"] = percentile(busyLatencies, 0.5);
  state.counters["status_p99_ms"] = percentile(busyLatencies, 0.99);
  state.counters["status_idle_p50_ms"] = percentile(idleLatencies, 0.5);
  state.counters["status_idle_p99_ms"] = percentile(idleLatencies, 0.99);
  state.counters["thumb_loop_p50_ms"] = percentile(thumbLoopMs, 0.5);
  state.counters["thumb_loop_max_ms"] = percentile(thumbLoopMs, 1.0);
  state.counters["status_samples"] = static_cast<double>(busyLatencies.size());
}
BENCHMARK(BM_RemoteThumbs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The steps of a thumb's handler on the main loop, each on its own: reading
// the body and decoding the base64 of its picture.
void BM_ThumbBodySteps(benchmark::State& state) {
  Setup& s = setup();
  const std::string body =
      json{{"source", kSource}, {"id", "x"}, {"path", "/x.jpg"}, {"jpeg", test::base64(s.jpeg)}}.dump();
  double parseMs = 0, base64Ms = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Body parsed(body);
    std::optional<std::string> text = parsed.text("jpeg");
    parseMs += msSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(decodeBase64(*text));
    base64Ms += msSince(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["body_read_ms"] = parseMs / n;
  state.counters["base64_ms"] = base64Ms / n;
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_ThumbBodySteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

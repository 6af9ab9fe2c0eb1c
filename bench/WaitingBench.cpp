// Where users wait, each beside its floor in the same run: a text search of
// one and of three words and a search with two aspect vectors against one
// bare sgemv over a matrix of the same shape, and a rescan of unchanged files
// against `find -printf` over the same tree. Arguments: items and frames per
// item (the rescan: files). Each run repeats both sides and reports the
// medians and their ratio.
//
// And GET /status through the agent's server while slow work runs (a report,
// four searches waiting for a slow language model, an ingest of 20,000
// paths, 20,000 files moved into a watched folder, the indexing of a tree of
// 20,000 folders), beside GET /status of the same agent while idle, in the
// same run: p99 of each and their ratio.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "agent/Startup.h"
#include "agent/Upkeep.h"
#include "catalog/Catalog.h"
#include "catalog/TrashStore.h"
#include "http/AgentState.h"
#include "http/HTTPServer.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "platform/HTTPClient.h"
#include "search/Engine.h"
#include "support/IndexerAccess.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin::Catalog;
using quorvin::Engine;
using quorvin::bench::check;
using quorvin::bench::millisecondsOf;
using quorvin::bench::percentile;

constexpr size_t kDim = 768;
constexpr int kRepeats = 15;

const char* const kWords[] = {"kucing", "anjing", "pantai", "gunung", "laut",  "langit", "merah",   "biru",
                              "hijau",  "rumah",  "mobil",  "jalan",  "pohon", "bunga",  "malam",   "pagi",
                              "anak",   "pasar",  "kantor", "taman",  "kota",  "desa",   "liburan", "kopi"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// A catalog of `items` items with `frames` frames each (videos, or photos for
// one frame): three words in every path, text on every tenth item, one of 48
// people on every item; and the engine over it.
struct Library {
  quorvin::bench::TempDir dir;
  std::shared_ptr<Engine> engine;
  std::vector<float> matrix;  // the floor's matrix, of the index's shape
  int64_t rows = 0;

  Library(int64_t items, int frames) {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    const fs::path file = dir / "data" / "catalog.sqlite";
    fill(file, items, frames);
    engine = quorvin::bench::engineWithModels(file, models);
    rows = engine->index().count();
    quorvin::bench::XorShift random;
    matrix.resize(static_cast<size_t>(rows) * kDim);
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r) {
      auto v = random.unitVector(kDim);
      std::copy(v.begin(), v.end(), matrix.begin() + static_cast<ptrdiff_t>(r * kDim));
    }
  }

  static void fill(const fs::path& file, int64_t items, int frames) {
    sqlite3* db = quorvin::bench::openNewCatalogForBulkWrite(file);
    quorvin::bench::ItemWriter item(db);
    sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, ?, ?)");
    sqlite3_stmt* face = quorvin::bench::prepare(db,
                                                 "INSERT INTO faces(item_id, person_id, ts, x, y, w, h, quality, emb) "
                                                 "VALUES(?, ?, 0, 0.1, 0.1, 0.3, 0.3, 0.9, ?)");
    for (int p = 1; p <= 48; ++p) {
      std::string sql = "INSERT INTO people(id, name, created_at) VALUES(" + std::to_string(p) + ", 'Orang " +
                        std::to_string(p) + "', 0)";
      check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
    }
    const float faceEmbedding[4] = {1, 0, 0, 0};
    const bool videos = frames > 1;
    quorvin::bench::XorShift random;
    for (int64_t id = 1; id <= items; ++id) {
      std::string name;
      for (int w = 0; w < 3; ++w) name += std::string(kWords[random.next() % kWordCount]) + "_";
      name += std::to_string(id) + (videos ? ".mp4" : ".jpg");
      std::string ocr;
      if (id % 10 == 0) {
        for (int w = 0; w < 6; ++w) ocr += std::string(w ? " " : "") + kWords[random.next() % kWordCount];
      }
      quorvin::bench::ItemFields row = quorvin::bench::mediaItem(id, name);
      row.kind = videos ? "video" : "photo";
      row.mtime = 1.6e9 + double(id) * 60;
      row.size = 1000;
      row.ocr = ocr;
      row.duration = videos ? 30.0 : 0.0;
      row.source = "phone";
      row.chash = "h" + std::to_string(id);
      item.add(row);
      for (int f = 0; f < frames; ++f) {
        std::vector<float> v = random.unitVector(kDim);
        sqlite3_bind_int64(frame, 1, id);
        sqlite3_bind_double(frame, 2, 2.0 * f);
        sqlite3_bind_blob(frame, 3, v.data(), int(v.size() * sizeof(float)), SQLITE_TRANSIENT);
        check(sqlite3_step(frame), db);
        sqlite3_reset(frame);
      }
      sqlite3_bind_int64(face, 1, id);
      sqlite3_bind_int64(face, 2, 1 + id % 48);
      sqlite3_bind_blob(face, 3, faceEmbedding, sizeof faceEmbedding, SQLITE_STATIC);
      check(sqlite3_step(face), db);
      sqlite3_reset(face);
    }
    quorvin::bench::finishBulkWrite(db, {frame, face});
  }

  // One bare sgemv over the floor's matrix.
  void floor(const std::vector<float>& v, std::vector<float>& out) const {
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(kDim), 1.0f, matrix.data(),
                static_cast<int>(kDim), v.data(), 1, 0.0f, out.data(), 1);
  }
};

Library& library(int64_t items, int frames) {
  static std::map<std::pair<int64_t, int>, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[{items, frames}];
  if (!slot) slot = std::make_unique<Library>(items, frames);
  return *slot;
}

// Runs `measured` and `peer` kRepeats times each, interleaved, and reports
// their medians and ratio; `afterPeer`, when given, runs untimed after each
// run of the peer.
void compare(benchmark::State& state, const std::function<void()>& measured, const std::function<void()>& peer,
             const char* peerName, const std::function<void()>& afterPeer = {}) {
  measured();  // once untimed: caches filled, pages read
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int i = 0; i < kRepeats; ++i) {
      ours.push_back(millisecondsOf(measured));
      theirs.push_back(millisecondsOf(peer));
      if (afterPeer) afterPeer();
    }
  }
  const double a = percentile(ours, 0.5), b = percentile(theirs, 0.5);
  state.counters["p50_ms"] = a;
  state.counters[std::string(peerName) + "_ms"] = b;
  state.counters["ratio"] = a / b;
}

void BM_TextSearch(benchmark::State& state, const char* query) {
  Library& lib = library(state.range(0), static_cast<int>(state.range(1)));
  std::vector<float> v = quorvin::bench::XorShift{}.unitVector(kDim), out(static_cast<size_t>(lib.rows));
  compare(
      state, [&] { benchmark::DoNotOptimize(lib.engine->search(query, {}, 48, false)); }, [&] { lib.floor(v, out); },
      "sgemv", quorvin::bench::letBlasThreadsSleep);
  state.counters["rows"] = double(lib.rows);
}
BENCHMARK_CAPTURE(BM_TextSearch, one_word, "pantai")
    ->Args({20'000, 8})
    ->Args({100'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextSearch, three_words, "pantai kucing merah")
    ->Args({20'000, 8})
    ->Args({100'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SearchZTwoAspects(benchmark::State& state) {
  Library& lib = library(state.range(0), static_cast<int>(state.range(1)));
  quorvin::bench::XorShift random;
  std::vector<float> q = random.unitVector(kDim), out(static_cast<size_t>(lib.rows));
  const quorvin::SearchIndex::Vectors aspects = {random.unitVector(kDim), random.unitVector(kDim)};
  compare(
      state, [&] { benchmark::DoNotOptimize(lib.engine->index().searchZ(q, aspects, 96)); }, [&] { lib.floor(q, out); },
      "sgemv", quorvin::bench::letBlasThreadsSleep);
}
BENCHMARK(BM_SearchZTwoAspects)->Args({20'000, 8})->Args({100'000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// A tree of `files` small photos, all recorded in the catalog as current and
// scanned once.
void BM_RescanUnchanged(benchmark::State& state) {
  quorvin::bench::TempDir dir;
  const fs::path root = dir / "tree";
  const int64_t files = state.range(0);
  for (int64_t i = 0; i < files; ++i) {
    const fs::path folder = root / ("f" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("p" + std::to_string(i) + ".jpg")) << "x";
  }
  auto catalog = std::make_shared<Catalog>(dir / "data" / "catalog.sqlite");
  const fs::path resolved = quorvin::VolumeInfo::resolvedPath(root);
  auto volume = quorvin::VolumeInfo::forPath(resolved);
  if (!volume) throw std::runtime_error("no volume for the tree");
  catalog->trash().upsertVolume(volume->uuid(), volume->name(), volume->mountPath().string());
  {
    sqlite3* db = quorvin::bench::openForBulkWrite(catalog->path().c_str());
    quorvin::bench::ItemWriter item(db);
    for (const auto& entry : fs::recursive_directory_iterator(resolved)) {
      if (!entry.is_regular_file()) continue;
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      item.add({.volume = volume->uuid(),
                .path = volume->relativePath(entry.path()),
                .name = entry.path().filename().string(),
                .mtime = double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9,
                .size = st.st_size});
    }
    // One frame each, as the pipeline writes every photo and video: a row without frames is made again.
    quorvin::bench::check(
        sqlite3_exec(db, "INSERT INTO frames(item_id, ts, emb) SELECT id, -1, zeroblob(4) FROM items", nullptr,
                     nullptr, nullptr),
        db);
    quorvin::bench::finishBulkWrite(db, {});
  }
  auto indexer = quorvin::Indexer::create(catalog, nullptr, nullptr);
  // These photos can give no thumbnail: the first scan tries once and marks
  // them, the rescans measured leave them alone.
  indexer->scan(resolved);
  quorvin::test::waitIdle(*indexer);
  const std::vector<std::string> find = {"/usr/bin/find", resolved.string(), "-type", "f", "-printf", "%s %T@\\n"};
  compare(
      state,
      [&] {
        indexer->scan(resolved);
        quorvin::test::waitIdle(*indexer);
        if (indexer->progress().total != 0) state.SkipWithError("the rescan queued files");
      },
      [&] { quorvin::bench::mustRun(find); }, "find");
  state.counters["files"] = double(files);
}
BENCHMARK(BM_RescanUnchanged)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- GET /status while slow work runs

using namespace std::chrono_literals;

// The agent as the start-up makes it, on a catalog of `photos` photos of one
// frame (one disk, every hash distinct): the engine, the state with its
// queues and catalog-change callback, the main loop on a thread of its own
// and the HTTP server.
struct RunningAgent {
  quorvin::bench::TempDir dir;
  fs::path file = dir / "data" / "catalog.sqlite";
  quorvin::test::LoopThread main;
  std::unique_ptr<quorvin::AgentState> state;
  std::unique_ptr<quorvin::HTTPServer> server;

  explicit RunningAgent(int64_t photos, std::optional<int> modelPort = std::nullopt) {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    quorvin::bench::fillWordPhotos(file, photos, kDim);
    Engine::Options options;
    options.languageModelPort = modelPort.value_or(quorvin::test::freePort());
    options.understandingTimings.retry = 100ms;
    auto engine = Engine::create(file,
                                 quorvin::ModelPaths(models / "siglip2_image.onnx", models / "siglip2_text_q.onnx",
                                                     models / "siglip2_tokenizer"),
                                 options);
    state = std::make_unique<quorvin::AgentState>(main.loop);
    quorvin::test::setUpAgentState(*state, file, dir / "data");
    state->searchWork = std::make_unique<quorvin::WorkQueue>("quorvin.search", quorvin::kSearchThreads);
    state->home = dir.path();
    state->lastFolderFile = dir / "data" / "last_folder.txt";
    state->engine = std::move(engine);
    state->engine->indexer().setOnCatalogChanged([s = state.get()] { quorvin::catalogChanged(*s); });
    server = std::make_unique<quorvin::HTTPServer>(0, quorvin::mainLoopHandler(*state));
  }
  ~RunningAgent() {
    server.reset();
    // Nothing calls back into the state once it begins to go.
    state->engine->indexer().setOnCatalogChanged({});
    main.stop();
    state.reset();
  }
  int port() const { return server->port(); }
  Engine& engine() const { return *state->engine; }
};

// Milliseconds of one GET through the server; -1 when no answer came.
double getMilliseconds(int port, const std::string& path) {
  double ms = -1;
  try {
    ms = millisecondsOf([&] { quorvin::httpGet(port, path, 120s); });
  } catch (const quorvin::HTTPError&) {
    // Counted as no answer.
  }
  return ms;
}

// GET /status one after another, 5 ms apart, while `busy` holds and at
// least `least` times.
std::vector<double> statusTimes(int port, const std::function<bool()>& busy, size_t least,
                                const std::string& path = "/status") {
  std::vector<double> times;
  while (times.size() < least || busy()) {
    times.push_back(getMilliseconds(port, path));
    std::this_thread::sleep_for(5ms);
  }
  return times;
}

// The idle agent's p99 of GET /status, the peer of every case below.
double idleP99(const RunningAgent& agent) { return percentile(statusTimes(agent.port(), [] { return false; }, 200), 0.99); }

void reportStatus(benchmark::State& state, const std::vector<double>& busy, double idle,
                  const std::string& prefix = "") {
  const bool lost = std::any_of(busy.begin(), busy.end(), [](double ms) { return ms < 0; });
  if (lost) state.SkipWithError("a request got no answer");
  const double p99 = percentile(busy, 0.99);
  state.counters[prefix + "p99_ms"] = p99;
  state.counters[prefix + "max_ms"] = percentile(busy, 1.0);
  state.counters[prefix + "samples"] = double(busy.size());
  if (prefix.empty()) {
    state.counters["idle_p99_ms"] = idle;
    state.counters["ratio"] = p99 / idle;
  }
}

// While GET /browse?nobackup=all (the disks-without-backup filter over every
// photo) runs.
void BM_StatusDuringReport(benchmark::State& state) {
  RunningAgent agent(state.range(0));
  const double idle = idleP99(agent);
  for (auto _ : state) {
    auto report = std::async(std::launch::async, [&] { return getMilliseconds(agent.port(), "/browse?nobackup=all"); });
    std::this_thread::sleep_for(200ms);  // the report has begun
    auto busy = statusTimes(agent.port(), [&] { return report.wait_for(0s) != std::future_status::ready; }, 50);
    state.counters["report_s"] = report.get() / 1000;
    reportStatus(state, busy, idle);
  }
}
BENCHMARK(BM_StatusDuringReport)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond);

// A language-model server that holds every chat request until told to answer.
class HeldModel {
 public:
  HeldModel()
      : server_(0, [this](quorvin::HTTPServer::Request request, quorvin::HTTPServer::Respond respond) {
          if (request.path == "/health") return respond(quorvin::HTTPServer::Response::json({{"status", "ok"}}));
          std::lock_guard<std::mutex> lock(lock_);
          held_.push_back(std::move(respond));
        }) {}
  ~HeldModel() { answer(); }
  int port() const { return server_.port(); }
  size_t held() {
    std::lock_guard<std::mutex> lock(lock_);
    return held_.size();
  }
  void answer() {
    std::vector<quorvin::HTTPServer::Respond> held;
    {
      std::lock_guard<std::mutex> lock(lock_);
      held.swap(held_);
    }
    for (auto& respond : held) respond(quorvin::HTTPServer::Response::json({{"choices", nlohmann::json::array()}}));
  }

 private:
  std::mutex lock_;
  std::vector<quorvin::HTTPServer::Respond> held_;
  quorvin::HTTPServer server_;
};

// While four searches with llm=1 wait for a model that does not answer:
// GET /status, and a plain search and a listing ("search_", "browse_").
void BM_StatusDuringModelSearches(benchmark::State& state) {
  HeldModel model;
  RunningAgent agent(state.range(0), model.port());
  for (int i = 0; i < 600 && !agent.engine().understanding().ready(); ++i) std::this_thread::sleep_for(50ms);
  const double idle = idleP99(agent);
  for (auto _ : state) {
    std::vector<std::future<double>> waiting;
    for (const char* q : {"pantai%20indah", "kucing%20lucu", "gunung%20tinggi", "laut%20biru"}) {
      waiting.push_back(std::async(std::launch::async, [&agent, q] {
        return getMilliseconds(agent.port(), std::string("/search?llm=1&q=") + q);
      }));
    }
    for (int i = 0; i < 600 && model.held() < 4; ++i) std::this_thread::sleep_for(10ms);
    if (model.held() < 4) state.SkipWithError("the searches did not reach the model");
    const auto until = Clock::now() + 3s;
    auto busy = statusTimes(agent.port(), [&] { return Clock::now() < until; }, 50);
    std::vector<double> searches, listings;
    for (int i = 0; i < 10; ++i) {
      searches.push_back(getMilliseconds(agent.port(), "/search?q=kucing"));
      listings.push_back(getMilliseconds(agent.port(), "/browse"));
    }
    model.answer();
    for (auto& search : waiting) search.get();
    reportStatus(state, busy, idle);
    reportStatus(state, searches, idle, "search_");
    reportStatus(state, listings, idle, "browse_");
  }
}
BENCHMARK(BM_StatusDuringModelSearches)->Arg(10'000)->Iterations(1)->Unit(benchmark::kSecond);

// `count` small files of kind other in `folder`.
std::vector<std::string> otherFiles(const fs::path& folder, int64_t count, const char* extension) {
  std::vector<std::string> paths;
  for (int64_t i = 0; i < count; ++i) {
    const fs::path sub = folder / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(sub);
    const fs::path file = sub / ("f" + std::to_string(i) + extension);
    std::ofstream(file) << "x";
    paths.push_back(file.string());
  }
  return paths;
}

// While POST /ingest of `count` paths of other files is taken in ("answer_ms": its answer).
void BM_StatusDuringIngest(benchmark::State& state) {
  RunningAgent agent(1'000);
  const int64_t count = state.range(0);
  const std::vector<std::string> paths = otherFiles(agent.dir / "files", count, ".txt");
  const std::string body = nlohmann::json{{"paths", paths}}.dump();
  const double idle = idleP99(agent);
  auto others = [&] {
    auto byKind = agent.engine().catalog().countsByKind();
    return byKind.count("other") ? byKind.at("other") : int64_t{0};
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    quorvin::HTTPResponse answer = quorvin::httpPost(agent.port(), "/ingest", "application/json", body, 120s);
    state.counters["answer_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (answer.status != 200) state.SkipWithError("POST /ingest failed");
    const auto limit = Clock::now() + 60s;
    auto busy = statusTimes(agent.port(), [&] { return others() < count && Clock::now() < limit; }, 50);
    state.counters["taken_in_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["taken_in"] = double(others());
    reportStatus(state, busy, idle);
  }
}
BENCHMARK(BM_StatusDuringIngest)->Arg(20'000)->Iterations(1)->Unit(benchmark::kSecond);

// While `count` files (not real pictures: each fails quickly in the
// pipeline) are moved into a watched folder at once: GET /status, and GET
// /cancel ("cancel_").
void BM_StatusDuringMoveIntoWatchedFolder(benchmark::State& state) {
  RunningAgent agent(1'000);
  const fs::path watched = fs::path(quorvin::VolumeInfo::resolvedPath(agent.dir.path())) / "watched";
  fs::create_directories(watched);
  const fs::path staged = agent.dir / "staged";
  otherFiles(staged, state.range(0), ".jpg");
  quorvin::httpPost(agent.port(), "/index", "application/json", nlohmann::json{{"folder", watched.string()}}.dump(),
                    60s);
  quorvin::test::waitIdle(agent.engine().indexer());
  std::this_thread::sleep_for(1s);  // the watcher is built
  const double idle = idleP99(agent);
  for (auto _ : state) {
    fs::rename(staged, watched / "moved");
    const auto until = Clock::now() + 10s;
    auto busy = statusTimes(agent.port(), [&] { return Clock::now() < until; }, 50);
    auto cancels = statusTimes(agent.port(), [] { return false; }, 50, "/cancel");
    // The moved files reached the pipeline (where each fails).
    if (!agent.engine().indexer().progress().lastError) state.SkipWithError("no moved file was taken in");
    reportStatus(state, busy, idle);
    reportStatus(state, cancels, idle, "cancel_");
  }
}
BENCHMARK(BM_StatusDuringMoveIntoWatchedFolder)->Arg(20'000)->Iterations(1)->Unit(benchmark::kSecond);

// While POST /index of a tree of `count` empty folders is taken in (the scan
// and the folder watcher): "answer_ms" is its answer.
void BM_StatusDuringIndexOfManyFolders(benchmark::State& state) {
  RunningAgent agent(1'000);
  const fs::path tree = fs::path(quorvin::VolumeInfo::resolvedPath(agent.dir.path())) / "tree";
  for (int64_t i = 0; i < state.range(0); ++i) fs::create_directories(tree / ("a" + std::to_string(i / 100)) / ("b" + std::to_string(i)));
  const double idle = idleP99(agent);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    quorvin::httpPost(agent.port(), "/index", "application/json", nlohmann::json{{"folder", tree.string()}}.dump(),
                      120s);
    state.counters["answer_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const auto until = Clock::now() + 5s;
    auto busy = statusTimes(agent.port(), [&] { return Clock::now() < until || agent.engine().indexer().isScanning(); }, 50);
    reportStatus(state, busy, idle);
  }
}
BENCHMARK(BM_StatusDuringIndexOfManyFolders)->Arg(20'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// The report and media routes on a catalog of 100,000 items (a tenth of them
// videos; 60,000 items in 20,000 duplicate groups of three; a place for every
// run of 20 items), each beside its peer in the same run:
// - GET "/duplicates" (k 60 and 10,000) and GET "/events" through the router,
//   against the statements they run, bare, on a connection of their own;
// - GET "/status" answer times while POST "/catalog/export" copies the
//   catalog, against the same requests with no copy running.
// GET "/thumb" beside nginx is measured by bench_StatusBench (BM_ThumbRequests).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "agent/Startup.h"
#include "http/AgentState.h"
#include "http/HTTPServer.h"
#include "search/Engine.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin::bench::check;
using quorvin::bench::percentile;

constexpr int64_t kItems = 100'000;
constexpr int64_t kGrouped = 60'000;  // in groups of three
constexpr int64_t kGroups = 20'000;
constexpr size_t kDim = 768;

// The catalog, the engine on it, and the agent's state with its main loop on
// a thread of its own.
struct Setup {
  quorvin::bench::TempDir dir;
  fs::path file = dir / "data" / "catalog.sqlite";
  quorvin::test::LoopThread main;
  std::unique_ptr<quorvin::AgentState> state;
  double fillSeconds = 0;

  Setup() {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    auto t0 = Clock::now();
    fill();
    fillSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    auto engine = quorvin::bench::engineWithModels(file, models);
    state = std::make_unique<quorvin::AgentState>(main.loop);
    quorvin::test::setUpAgentState(*state, file, dir / "data");
    state->home = dir.path();
    state->engine = std::move(engine);
  }
  ~Setup() {
    // The engine goes before its folder; the loop ends first.
    main.stop();
    state.reset();
  }

  void fill() {
    sqlite3* db = quorvin::bench::openNewCatalogForBulkWrite(file);
    quorvin::bench::ItemWriter item(db);
    sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, ?, ?)");
    quorvin::bench::XorShift random;
    for (int64_t id = 1; id <= kItems; ++id) {
      const bool video = id % 10 == 0;
      const std::string name = std::to_string(id) + (video ? ".mp4" : ".jpg");
      const std::string hash = id <= kGrouped ? "g" + std::to_string(id % kGroups) : "u" + std::to_string(id);
      quorvin::bench::ItemFields row = quorvin::bench::mediaItem(id, name);
      row.kind = video ? "video" : "photo";
      row.mtime = 1.6e9 + double(id) * 600;
      row.size = 1'000'000 + (id % 7) * 100'000;
      row.place = "Tempat " + std::to_string((id / 20) % 50);
      row.chash = hash;
      item.add(row);
      for (int f = 0; f < (video ? 4 : 1); ++f) {
        std::vector<float> v = random.unitVector(kDim);
        sqlite3_bind_int64(frame, 1, id);
        sqlite3_bind_double(frame, 2, video ? 2.0 * f : -1.0);
        sqlite3_bind_blob(frame, 3, v.data(), int(v.size() * sizeof(float)), SQLITE_TRANSIENT);
        check(sqlite3_step(frame), db);
        sqlite3_reset(frame);
      }
    }
    quorvin::bench::finishBulkWrite(db, {frame});
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

quorvin::HTTPServer::Request request(const std::string& method, const std::string& path,
                                     std::map<std::string, std::string> query = {}, std::string body = {}) {
  quorvin::HTTPServer::Request r;
  r.method = method;
  r.path = path;
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

// The route's answer, waited for.
quorvin::HTTPServer::Response call(const quorvin::HTTPServer::Request& r) {
  return quorvin::test::routeOnLoop(*setup().state, r).get();
}

// Steps every row of the statement on the connection with the values bound,
// reading each column; `onRow` sees each row.
void stepAll(sqlite3* db, const std::string& sql, const std::vector<int64_t>& values,
             const std::function<void(sqlite3_stmt*)>& onRow = {}) {
  sqlite3_stmt* statement = quorvin::bench::prepare(db, sql.c_str());
  int index = 1;
  for (int64_t v : values) sqlite3_bind_int64(statement, index++, v);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(statement); ++c)
      benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
    if (onRow) onRow(statement);
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// "?,?,…" for n values.
std::string placeholders(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i ? ",?" : "?";
  return marks;
}

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The route's time over the time of the statements it runs, bare, one after
// the other in every iteration: over all iterations (wall and CPU time) and
// the median of the iterations' ratios.
void compareWithStatements(benchmark::State& state, const quorvin::HTTPServer::Request& r,
                           const std::function<void(sqlite3*)>& statements) {
  Setup& s = setup();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(s.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  // CPU times too (the main loop's thread for the route, this one for the
  // statements): on a shared machine they drift less than wall times.
  clockid_t loopClock;
  pthread_getcpuclockid(s.main.thread.native_handle(), &loopClock);
  double route = 0, bare = 0, dump = 0, routeCPU = 0, bareCPU = 0;
  size_t bytes = 0;
  std::vector<double> ratios;  // per iteration
  for (auto _ : state) {
    const double c0 = cpuSeconds(loopClock);
    auto t0 = Clock::now();
    quorvin::HTTPServer::Response answer = call(r);
    auto t1 = Clock::now();
    const double c1 = cpuSeconds(loopClock), c2 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    statements(db);
    auto t2 = Clock::now();
    routeCPU += c1 - c0;
    bareCPU += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c2;
    ratios.push_back(std::chrono::duration<double>(t1 - t0) / (t2 - t1));
    state.PauseTiming();
    auto t3 = Clock::now();
    bytes = quorvin::test::jsonAnswer(answer)->body.dump().size();
    dump += std::chrono::duration<double>(Clock::now() - t3).count();
    state.ResumeTiming();
    route += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  sqlite3_close(db);
  const double n = double(state.iterations());
  state.counters["route_ms"] = route * 1000 / n;
  state.counters["statements_ms"] = bare * 1000 / n;
  state.counters["ratio"] = route / bare;
  state.counters["route_cpu_ms"] = routeCPU * 1000 / n;
  state.counters["statements_cpu_ms"] = bareCPU * 1000 / n;
  state.counters["cpu_ratio"] = routeCPU / bareCPU;
  state.counters["median_ratio"] = percentile(ratios, 0.5);
  state.counters["json_dump_ms"] = dump * 1000 / n;
  state.counters["answer_bytes"] = double(bytes);
}

// The peer runs what the route asks the catalog: the groups, the totals, and
// for the first item of every group its row, tags, place and remote id.
void BM_Duplicates(benchmark::State& state) {
  const int64_t k = state.range(0);
  compareWithStatements(state, request("GET", "/duplicates", {{"k", std::to_string(k)}}), [k](sqlite3* db) {
    std::vector<int64_t> firsts;
    stepAll(db,
            "SELECT chash, COUNT(*), MAX(size), group_concat(id) FROM items WHERE gone_at IS NULL AND remote = '' "
            "AND chash <> '' AND chash <> '-' AND kind <> 'other' GROUP BY chash HAVING COUNT(*) > 1 "
            "ORDER BY MAX(size) * (COUNT(*) - 1) DESC LIMIT ?",
            {k}, [&](sqlite3_stmt* row) {
              firsts.push_back(std::stoll(reinterpret_cast<const char*>(sqlite3_column_text(row, 3))));
            });
    stepAll(db,
            "SELECT COUNT(*), COALESCE(SUM(n - 1), 0), COALESCE(SUM(sz * (n - 1)), 0) FROM (SELECT COUNT(*) AS n, "
            "MAX(size) AS sz FROM items WHERE gone_at IS NULL AND remote = '' AND chash <> '' AND chash <> '-' "
            "AND kind <> 'other' GROUP BY chash HAVING COUNT(*) > 1)",
            {});
    if (firsts.empty()) return;
    const std::string in = placeholders(firsts.size()) + ")";
    stepAll(db,
            "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source FROM items WHERE id IN (" + in +
                " AND gone_at IS NULL",
            firsts);
    stepAll(db, "SELECT item_id, tag FROM item_tags WHERE item_id IN (" + in + " ORDER BY tag", firsts);
    stepAll(db, "SELECT id, place FROM items WHERE place <> '' AND id IN (" + in, firsts);
    stepAll(db, "SELECT id, remote FROM items WHERE remote <> '' AND id IN (" + in, firsts);
  });
}
BENCHMARK(BM_Duplicates)->ArgName("k")->Arg(60)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_Events(benchmark::State& state) {
  compareWithStatements(state, request("GET", "/events"), [](sqlite3* db) {
    stepAll(db,
            "SELECT date(mtime, 'unixepoch', 'localtime') AS d, place, COUNT(*), MAX(id), MIN(mtime), MAX(mtime) "
            "FROM items WHERE gone_at IS NULL AND kind <> 'other' AND place <> '' GROUP BY d, place "
            "HAVING COUNT(*) >= ? ORDER BY d DESC LIMIT ?",
            {6, 40});
  });
}
BENCHMARK(BM_Events)->Unit(benchmark::kMillisecond);

// Answer times of GET "/status" sent every 5 ms, in milliseconds, until
// `done` says to stop.
std::vector<double> statusTimes(const std::function<bool()>& done) {
  std::vector<double> times;
  while (!done()) {
    auto t0 = Clock::now();
    call(request("GET", "/status"));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return times;
}

void BM_StatusWhileExporting(benchmark::State& state) {
  Setup& s = setup();
  const fs::path out = s.dir / "export";
  fs::create_directories(out);
  for (auto _ : state) {
    const auto idleEnd = Clock::now() + std::chrono::seconds(2);
    const std::vector<double> idle = statusTimes([&] { return Clock::now() >= idleEnd; });
    auto t0 = Clock::now();
    std::future<quorvin::HTTPServer::Response> exported = quorvin::test::routeOnLoop(
        *s.state, request("POST", "/catalog/export", {}, nlohmann::json{{"dir", out.string()}}.dump()));
    const std::vector<double> copying =
        statusTimes([&] { return exported.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const double copySeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (quorvin::test::jsonAnswer(exported.get())->status != 200) state.SkipWithError("the export failed");
    state.counters["idle_p50_ms"] = percentile(idle, 0.5);
    state.counters["idle_p99_ms"] = percentile(idle, 0.99);
    state.counters["copy_p50_ms"] = percentile(copying, 0.5);
    state.counters["copy_p99_ms"] = percentile(copying, 0.99);
    state.counters["copy_max_ms"] = percentile(copying, 1.0);
    state.counters["p99_ratio"] = percentile(copying, 0.99) / percentile(idle, 0.99);
    state.counters["copy_s"] = copySeconds;
    state.counters["requests_in_copy"] = double(copying.size());
    state.counters["catalog_mb"] = double(fs::file_size(s.file)) / 1e6;
  }
}
BENCHMARK(BM_StatusWhileExporting)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

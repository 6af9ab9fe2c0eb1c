// The people routes and operations on catalogs of 10,000 and 40,000 faces of
// 512 floats (one person per 10 faces, 4 faces per photo), each next to its
// floor in the same run:
// - GET "/people" through the router on a main loop, against the bare
//   people statement (Catalog::people(2, 60));
// - GET "/people/suggest" through the router (the pairs worked out on the
//   search queue), against the bare face comparison
//   (FaceClusters::mergeSuggestions(0.42)); and how long a piece of work
//   posted to the main loop right after the request waits, against the same
//   wait while the suggestions are worked out on the loop itself;
// - the rename check (Engine::renamePerson to a free name), against the bare
//   read of the names it compares (Catalog::peopleNames(1, 10000)) and the
//   people statement with counts and covers (Catalog::people(1, 10000));
// - the undo of a merge (Engine::unmerge with the clusters reloaded), against
//   the bare reload (Catalog::allFaceEmbeddings and FaceClusters::load).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "analysis/Faces.h"
#include "catalog/PeopleStore.h"
#include "http/Router.h"
#include "indexer/Indexer.h"
#include "search/Engine.h"
#include "search/EnginePeople.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin::Catalog;
using quorvin::Engine;
using quorvin::bench::check;
using quorvin::bench::millisecondsOf;

constexpr size_t kDim = 512;
constexpr int64_t kFacesPerPerson = 10;
constexpr int64_t kFacesPerItem = 4;

// A catalog of `faces` faces with the engine on it and the agent's state
// around it, its main loop on a thread of its own. Every person's faces lie
// around a direction of its own; every 20th person's direction is close to
// the one before it, so that there are pairs to suggest. Even ids are named.
struct Setup {
  quorvin::bench::TempDir dir;
  quorvin::test::LoopThread loop;
  std::shared_ptr<Engine> engine;
  std::unique_ptr<quorvin::AgentState> agent;  // over the engine and the loop
  double fillSeconds = 0;
  // Merged into person 5 before each undo, which gives it back under a new id.
  int64_t undoSource = 3;

  explicit Setup(int64_t faces) {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    const fs::path file = dir / "data" / "catalog.sqlite";
    auto t0 = Clock::now();
    fill(file, faces);
    fillSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    engine = quorvin::bench::engineWithModels(file, models, true);
    agent = std::make_unique<quorvin::AgentState>(loop.loop);
    quorvin::test::setUpAgentStateOn(*agent, *engine, file, dir / "data");
    agent->settingsFile = dir / "data" / "settings.json";
  }
  ~Setup() {
    // The loop's queued work refers to the state: let it finish first.
    std::promise<void> drained;
    loop.loop.post([&] { drained.set_value(); });
    drained.get_future().wait_for(std::chrono::seconds(60));
    agent->searchWork.reset();
    agent->pixelWork.reset();
  }

  static void fill(const fs::path& file, int64_t faces) {
    sqlite3* db = quorvin::bench::openNewCatalogForBulkWrite(file);
    quorvin::bench::ItemWriter item(db);
    sqlite3_stmt* person = quorvin::bench::prepare(db, "INSERT INTO people(id, name, created_at) VALUES(?, ?, 0)");
    sqlite3_stmt* face = quorvin::bench::prepare(db,
                                                 "INSERT INTO faces(item_id, person_id, ts, x, y, w, h, quality, emb) "
                                                 "VALUES(?, ?, -1, 0.1, 0.1, 0.3, 0.3, ?, ?)");
    quorvin::bench::XorShift random;
    const int64_t people = faces / kFacesPerPerson;
    std::vector<std::vector<float>> directions;
    for (int64_t p = 1; p <= people; ++p) {
      std::vector<float> d = random.unitVector(kDim);
      if (p % 20 == 0) d = mixed(directions.back(), d, 0.35f);
      directions.push_back(d);
      sqlite3_bind_int64(person, 1, p);
      sqlite3_bind_text(person, 2, p % 2 == 0 ? ("Orang " + std::to_string(p)).c_str() : "", -1, SQLITE_TRANSIENT);
      check(sqlite3_step(person), db);
      sqlite3_reset(person);
    }
    for (int64_t id = 1; id <= faces / kFacesPerItem; ++id) {
      const std::string name = "foto_" + std::to_string(id) + ".jpg";
      item.add({.id = id,
                .volume = "bench",
                .path = "/photos/" + name,
                .name = name,
                .mtime = 1.6e9 + double(id) * 60,
                .size = 1000});
    }
    for (int64_t f = 0; f < faces; ++f) {
      const int64_t p = 1 + int64_t(random.next() % uint64_t(people));
      std::vector<float> v = mixed(directions[size_t(p - 1)], random.unitVector(kDim), 0.6f);
      sqlite3_bind_int64(face, 1, 1 + int64_t(random.next() % uint64_t(faces / kFacesPerItem)));
      sqlite3_bind_int64(face, 2, p);
      sqlite3_bind_double(face, 3, double(random.next() % 1000) / 1000);
      sqlite3_bind_blob(face, 4, v.data(), int(v.size() * sizeof(float)), SQLITE_TRANSIENT);
      check(sqlite3_step(face), db);
      sqlite3_reset(face);
    }
    quorvin::bench::finishBulkWrite(db, {person, face});
  }

  // a + weight × b, unit length.
  static std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b, float weight) {
    std::vector<float> v(a.size());
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      v[i] = a[i] + weight * b[i];
      sum += double(v[i]) * v[i];
    }
    for (float& x : v) x = float(x / std::sqrt(sum));
    return v;
  }

  quorvin::FaceClusters& clusters() const { return *engine->indexer().faces()->clusters; }

  quorvin::Response ask(const std::string& method, const std::string& path, std::map<std::string, std::string> query,
                        const std::string& body = "") {
    quorvin::Request request;
    request.method = method;
    request.path = path;
    request.query = std::move(query);
    request.body = body;
    std::future<quorvin::Response> answer = quorvin::test::routeOnLoop(*agent, request);
    if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) throw std::runtime_error("no answer");
    return answer.get();
  }

  // How long a piece of work posted to the main loop now waits to run.
  std::future<double> loopWait() {
    auto promise = std::make_shared<std::promise<double>>();
    const auto posted = Clock::now();
    loop.loop.post([promise, posted] {
      promise->set_value(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
    });
    return promise->get_future();
  }
};

Setup& setup(int64_t faces) {
  static std::map<int64_t, std::unique_ptr<Setup>> setups;
  auto& s = setups[faces];
  if (!s) s = std::make_unique<Setup>(faces);
  return *s;
}

size_t listed(const quorvin::Response& response, const char* key) {
  auto answer = quorvin::test::jsonAnswer(response);
  return answer ? answer->body[key].size() : 0;
}

void report(benchmark::State& state, double total, double peerTotal, const char* peer) {
  const double n = double(state.iterations());
  state.counters[std::string(peer) + "_ms"] = peerTotal / n;
  state.counters["ratio"] = peerTotal > 0 ? total / peerTotal : 0;
}

void BM_PeopleRoute(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  double total = 0, peer = 0;
  size_t people = 0;
  for (auto _ : state) {
    total += millisecondsOf([&] { people = listed(s.ask("GET", "/people", {{"k", "60"}}), "people"); });
    state.PauseTiming();
    peer += millisecondsOf([&] { benchmark::DoNotOptimize(s.engine->catalog().people().people(2, 60)); });
    state.ResumeTiming();
  }
  report(state, total, peer, "people_sql");
  state.counters["listed"] = double(people);
  state.counters["fill_s"] = s.fillSeconds;
}
BENCHMARK(BM_PeopleRoute)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_SuggestRoute(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  double total = 0, peer = 0, wait = 0, waitInline = 0;
  size_t pairs = 0;
  for (auto _ : state) {
    total += millisecondsOf([&] {
      quorvin::Request request;
      request.method = "GET";
      request.path = "/people/suggest";
      request.query = {{"k", "20"}};
      std::future<quorvin::Response> answer = quorvin::test::routeOnLoop(*s.agent, request);
      std::future<double> waited = s.loopWait();
      answer.wait_for(std::chrono::minutes(5));
      pairs = listed(answer.get(), "pairs");
      wait += waited.get();
    });
    state.PauseTiming();
    peer += millisecondsOf([&] { benchmark::DoNotOptimize(s.clusters().mergeSuggestions(0.42f)); });
    // The same suggestions worked out on the main loop, as a handler that
    // does not hand them off would.
    std::promise<void> done;
    s.loop.loop.post([&] {
      benchmark::DoNotOptimize(s.engine->people().mergeSuggestions(20));
      done.set_value();
    });
    std::future<double> waited = s.loopWait();
    done.get_future().wait_for(std::chrono::minutes(5));
    waitInline += waited.get();
    state.ResumeTiming();
  }
  report(state, total, peer, "pairs_floor");
  const double n = double(state.iterations());
  state.counters["loop_wait_ms"] = wait / n;
  state.counters["loop_wait_inline_ms"] = waitInline / n;
  state.counters["pairs"] = double(pairs);
}
BENCHMARK(BM_SuggestRoute)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_RenameCheck(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  Catalog& catalog = s.engine->catalog();
  double total = 0, peer = 0, full = 0;
  int64_t round = 0;
  for (auto _ : state) {
    total += millisecondsOf([&] { s.engine->people().renamePerson(1, "Nama Baru " + std::to_string(++round)); });
    state.PauseTiming();
    peer += millisecondsOf([&] { benchmark::DoNotOptimize(catalog.people().peopleNames(1, 10'000)); });
    full += millisecondsOf([&] { benchmark::DoNotOptimize(catalog.people().people(1, 10'000)); });
    state.ResumeTiming();
  }
  report(state, total, peer, "names_sql");
  state.counters["people_sql_ms"] = full / double(state.iterations());
}
BENCHMARK(BM_RenameCheck)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_UndoReload(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  Catalog& catalog = s.engine->catalog();
  double total = 0, peer = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Catalog::MergeUndo undo = s.engine->people().mergePeople(s.undoSource, 5);
    state.ResumeTiming();
    std::optional<int64_t> back;
    total += millisecondsOf([&] { back = s.engine->people().unmerge(undo); });
    if (!back) {
      state.SkipWithError("nothing to undo");
      break;
    }
    s.undoSource = *back;
    state.PauseTiming();
    peer += millisecondsOf([&] { s.clusters().load(catalog.people().allFaceEmbeddings()); });
    state.ResumeTiming();
  }
  report(state, total, peer, "reload_floor");
}
BENCHMARK(BM_UndoReload)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

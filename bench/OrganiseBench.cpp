// Tagging, collecting and marking many items at once. Each benchmark times
// the catalog operation or the route and, in the same iteration, its peer:
// the bare SQL statements doing the same writes on a connection of their own
// (one transaction, one statement prepared once and stepped per item), and
// reports the ratio. The used-items route is set beside one engine mark per
// item, which makes a learning vector each time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "catalog/OrganiserStore.h"
#include "http/Routes.h"
#include "search/Engine.h"
#include "search/EngineFeedback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin::AgentState;
using quorvin::Catalog;
using quorvin::Engine;
using quorvin::bench::check;
using quorvin::bench::millisecondsOf;

constexpr int kPeople = 50;
constexpr int kFacesEach = 20;

// A catalog of `items` photos with 50 named people, an engine on it with the
// generated models, the agent's state around the engine, and a second
// connection for the bare statements.
struct Setup {
  quorvin::bench::TempDir dir;
  fs::path file = dir / "data" / "catalog.sqlite";
  std::shared_ptr<Engine> engine;  // closed before its folder goes
  quorvin::EventLoop loop;         // never run: the routes measured answer at once
  std::unique_ptr<AgentState> state;
  sqlite3* db = nullptr;
  std::vector<int64_t> ids;

  explicit Setup(int64_t items) {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    fill(items);
    engine = quorvin::bench::engineWithModels(file, models);
    state = std::make_unique<AgentState>(loop);
    state->engine = engine;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), db);
    for (int64_t id = 1; id <= items; ++id) ids.push_back(id);
  }
  ~Setup() {
    sqlite3_close(db);
    state.reset();
    engine.reset();
  }

  void fill(int64_t items) {
    sqlite3* bulk = quorvin::bench::openNewCatalogForBulkWrite(file);
    quorvin::bench::ItemWriter item(bulk);
    sqlite3_stmt* face = quorvin::bench::prepare(bulk,
                                                 "INSERT INTO faces(item_id, person_id, ts, x, y, w, h, quality, emb) "
                                                 "VALUES(?, ?, -1, 0.1, 0.1, 0.3, 0.3, 0.9, ?)");
    for (int p = 1; p <= kPeople; ++p) {
      std::string sql = "INSERT INTO people(id, name, created_at) VALUES(" + std::to_string(p) + ", 'Orang" +
                        std::to_string(p) + "', 0)";
      check(sqlite3_exec(bulk, sql.c_str(), nullptr, nullptr, nullptr), bulk);
    }
    const float faceEmbedding[4] = {1, 0, 0, 0};
    for (int64_t id = 1; id <= items; ++id) {
      const std::string name = "p" + std::to_string(id) + ".jpg";
      item.add({.id = id,
                .volume = "bench",
                .path = "/photos/" + name,
                .name = name,
                .mtime = 1.6e9 + double(id),
                .size = 1000});
      if (id <= kPeople * kFacesEach) {
        sqlite3_bind_int64(face, 1, id);
        sqlite3_bind_int64(face, 2, 1 + (id - 1) % kPeople);
        sqlite3_bind_blob(face, 3, faceEmbedding, sizeof faceEmbedding, SQLITE_STATIC);
        check(sqlite3_step(face), bulk);
        sqlite3_reset(face);
      }
    }
    quorvin::bench::finishBulkWrite(bulk, {face});
  }

  // `sql` prepared once and stepped once per id in one transaction, the id
  // bound to parameter `idParameter` and `bind` binding the rest.
  void bare(const char* sql, const std::vector<int64_t>& list, int idParameter,
            const std::function<void(sqlite3_stmt*)>& bind) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* statement = quorvin::bench::prepare(db, sql);
    bind(statement);
    for (int64_t id : list) {
      sqlite3_bind_int64(statement, idParameter, id);
      check(sqlite3_step(statement), db);
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  void exec(const std::string& sql) { check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db); }
};

Setup& setup(int64_t items) {
  static std::map<int64_t, std::unique_ptr<Setup>> setups;
  auto& s = setups[items];
  if (!s) s = std::make_unique<Setup>(items);
  return *s;
}

std::string listJSON(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "]";
}

// Runs the measured work and its peer alternately, `clear` after each
// untimed; the iteration time is the work's, the peer's and the ratio are counters.
void measure(benchmark::State& state, const std::function<void()>& work, const std::function<void()>& peer,
             const std::function<void()>& clear) {
  double workMs = 0, peerMs = 0;
  for (auto _ : state) {
    const double w = millisecondsOf(work);
    clear();
    peerMs += millisecondsOf(peer);
    clear();
    workMs += w;
    state.SetIterationTime(w / 1000);
  }
  const double n = double(state.iterations());
  state.counters["ms"] = workMs / n;
  state.counters["peer_ms"] = peerMs / n;
  state.counters["ratio"] = workMs / peerMs;
}

quorvin::Respond ignore() {
  return [](quorvin::Response) {};
}

// Catalog::addTag of `tagged` items on a catalog of `items`.
void BM_AddTag(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  const std::vector<int64_t> list(s.ids.begin(), s.ids.begin() + state.range(1));
  measure(
      state, [&] { s.engine->catalog().organiser().addTag("bench", list); },
      [&] {
        s.bare("INSERT OR IGNORE INTO item_tags(item_id, tag) VALUES(?, 'bench')", list, 1, [](sqlite3_stmt*) {});
      },
      [&] { s.exec("DELETE FROM item_tags"); });
  state.counters["items"] = double(list.size());
}
BENCHMARK(BM_AddTag)->Args({10'000, 2'000})->Args({20'000, 2'000})->UseManualTime()->Unit(benchmark::kMillisecond);

// What tagging did before: one statement, and so one commit, per item
// (bare SQL, no transaction), beside the same statements in one transaction.
void BM_AddTagCommitEach(benchmark::State& state) {
  Setup& s = setup(state.range(0));
  const std::vector<int64_t> list(s.ids.begin(), s.ids.begin() + 2'000);
  measure(
      state,
      [&] {
        sqlite3_stmt* statement =
            quorvin::bench::prepare(s.db, "INSERT OR IGNORE INTO item_tags(item_id, tag) VALUES(?, 'bench')");
        for (int64_t id : list) {
          sqlite3_bind_int64(statement, 1, id);
          check(sqlite3_step(statement), s.db);
          sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
      },
      [&] {
        s.bare("INSERT OR IGNORE INTO item_tags(item_id, tag) VALUES(?, 'bench')", list, 1, [](sqlite3_stmt*) {});
      },
      [&] { s.exec("DELETE FROM item_tags"); });
}
BENCHMARK(BM_AddTagCommitEach)->Arg(10'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// POST "/tags" adding a tag to `tagged` items, body parsing included.
void BM_TagsRoute(benchmark::State& state) {
  Setup& s = setup(20'000);
  const std::vector<int64_t> list(s.ids.begin(), s.ids.begin() + state.range(0));
  quorvin::Request request;
  request.method = "POST";
  request.path = "/tags";
  request.body = R"({"act":"add","tag":"bench","items":)" + listJSON(list) + "}";
  measure(
      state, [&] { quorvin::tagsChangeRoute(*s.state, request, ignore()); },
      [&] {
        s.bare("INSERT OR IGNORE INTO item_tags(item_id, tag) VALUES(?, 'bench')", list, 1, [](sqlite3_stmt*) {});
      },
      [&] { s.exec("DELETE FROM item_tags"); });
}
BENCHMARK(BM_TagsRoute)->Arg(2'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// POST "/collections" adding `added` items to a collection.
void BM_CollectionsRoute(benchmark::State& state) {
  Setup& s = setup(20'000);
  const std::vector<int64_t> list(s.ids.begin(), s.ids.begin() + state.range(0));
  // A new collection each time the benchmark runs.
  static int runs = 0;
  auto made = s.engine->catalog().organiser().createCollection("bench " + std::to_string(++runs), std::nullopt);
  const int64_t collection = std::get<int64_t>(made);
  quorvin::Request request;
  request.method = "POST";
  request.path = "/collections";
  request.body = R"({"act":"add","id":)" + std::to_string(collection) + R"(,"items":)" + listJSON(list) + "}";
  measure(
      state, [&] { quorvin::collectionsChangeRoute(*s.state, request, ignore()); },
      [&] {
        s.bare("INSERT OR IGNORE INTO collection_items(collection_id, item_id, added_at) VALUES(?, ?, 1)", list, 2,
               [&](sqlite3_stmt* statement) { sqlite3_bind_int64(statement, 1, collection); });
      },
      [&] { s.exec("DELETE FROM collection_items"); });
}
BENCHMARK(BM_CollectionsRoute)->Arg(2'000)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// POST "/used" with 50 items: one learning vector (people read, normalising,
// text model) and the 50 marks in one transaction. Peer: the same query
// marked item by item through Engine::recordFeedback, a vector each; the
// floor, reported as floor_ms, is one learning vector and the bare statements.
void BM_UsedRoute(benchmark::State& state) {
  Setup& s = setup(20'000);
  const std::vector<int64_t> list(s.ids.begin(), s.ids.begin() + 50);
  const std::string query = "foto kucing di pantai";
  quorvin::Request request;
  request.method = "POST";
  request.path = "/used";
  request.body = R"({"q":")" + query + R"(","items":)" + listJSON(list) + "}";
  double floorMs = 0;
  measure(
      state, [&] { quorvin::usedRoute(*s.state, request, ignore()); },
      [&] {
        for (int64_t id : list) s.engine->feedback().recordFeedback(query, id, 1);
      },
      [&] {
        s.engine->feedback().clearFeedback();
        floorMs += millisecondsOf([&] {
          auto learned = s.engine->feedback().learningVector(query);
          const Catalog::Blob vector = Catalog::encodeEmbedding(learned->vector);
          s.bare("INSERT INTO search_feedback(query, qemb, item_id, signal, at) VALUES(?, ?, ?, 1, 0)", list, 3,
                 [&](sqlite3_stmt* statement) {
                   sqlite3_bind_text(statement, 1, learned->text.c_str(), -1, SQLITE_TRANSIENT);
                   sqlite3_bind_blob(statement, 2, vector.data(), int(vector.size()), SQLITE_STATIC);
                 });
        });
        s.engine->feedback().clearFeedback();
      });
  // measure() clears twice per iteration.
  state.counters["floor_ms"] = floorMs / double(2 * state.iterations());
  state.counters["floor_ratio"] = state.counters["ms"] / state.counters["floor_ms"];
}
BENCHMARK(BM_UsedRoute)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

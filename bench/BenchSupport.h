// Helpers shared by the benchmarks: temporary folders, free ports, fixture
// tools and catalog files filled in bulk.
#pragma once

#include <cblas.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "catalog/Catalog.h"
#include "catalog/TrashStore.h"
#include "platform/ProcessRunner.h"
#include "search/Engine.h"
#include "search/SearchIndex.h"
#include "support/ItemRows.h"
#include "support/TempDir.h"

namespace quorvin {

// The index's own matrix, for the bare products the benchmarks set beside it.
struct SearchIndexTestAccess {
  static const float* matrix(const SearchIndex& index) { return index.rows_.matrix.data(); }
};

}  // namespace quorvin

namespace quorvin::bench {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir : public test::TempDir {
 public:
  TempDir() : test::TempDir("quorvin-bench") {}
};

using test::freePort;

// After a call, OpenBLAS's threads spin in sched_yield for about 0.1 s
// (2^28 cycles) before they sleep. A floor product waits that long, untimed,
// so that they are asleep again, as between two searches of the agent, when
// the code measured beside it runs.
inline void letBlasThreadsSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// One bare cblas_sgemv of a rows x dim matrix with v into out, a search's
// floor: its milliseconds. The OpenBLAS threads are asleep again on return.
inline double bareProductMilliseconds(const float* matrix, size_t rows, size_t dim, const float* v, float* out) {
  const auto start = std::chrono::steady_clock::now();
  cblas_sgemv(CblasRowMajor, CblasNoTrans, int(rows), int(dim), 1.0f, matrix, int(dim), v, 1, 0.0f, out, 1);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  letBlasThreadsSleep();
  return ms;
}

// Runs a tool (argument vector, no shell), throwing unless it exits with 0.
inline void mustRun(const std::vector<std::string>& argv) {
  if (!runProcess(argv, std::chrono::minutes(5)).succeeded()) throw std::runtime_error("failed: " + argv[0]);
}

// Writes the tiny generated models and tokenizer into `dir`.
inline void makeModels(const std::filesystem::path& dir) {
  mustRun({"/usr/bin/python3", (std::filesystem::path(QUORVIN_SOURCE_DIR) / "scripts/make_test_models.py").string(),
           "--out", dir.string()});
}

// An engine on the catalog file with the generated models in `models`
// (the face model too when `faces`), and no language-model server; with
// `readAhead`, reading the word texts and looks ahead as the agent's does.
inline std::shared_ptr<Engine> engineWithModels(const std::filesystem::path& catalog,
                                                const std::filesystem::path& models, bool faces = false,
                                                bool readAhead = false) {
  Engine::Options options;
  options.languageModelPort = freePort();
  options.readAhead = readAhead;
  std::optional<std::filesystem::path> faceModel;
  if (faces) faceModel = models / "face_embed.onnx";
  return Engine::create(catalog,
                        ModelPaths(models / "siglip2_image.onnx", models / "siglip2_text_q.onnx",
                                   models / "siglip2_tokenizer", faceModel),
                        options);
}

// The wall time of one call, in milliseconds.
inline double millisecondsOf(const std::function<void()>& part) {
  const auto t0 = std::chrono::steady_clock::now();
  part();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The value at fraction `p` of the sorted values (0.5: the median, 1: the
// largest); 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Searches at once: `clients` x `rounds` calls of search(0) from one client,
// then `rounds` calls of search(c) from each of `clients` threads at once,
// each call timed; add() adds one such run.
struct AloneAndTogether {
  double aloneSeconds = 0;
  double togetherSeconds = 0;
  int64_t aloneCalls = 0;
  int64_t togetherCalls = 0;
  std::vector<double> aloneMs;
  std::vector<double> togetherMs;

  void add(size_t clients, int rounds, const std::function<void(size_t client)>& search) {
    // As many searches alone as at once, so that both p99 figures are taken
    // over the same number of searches.
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t round = 0; round < clients * size_t(rounds); ++round) {
      aloneMs.push_back(millisecondsOf([&] { search(0); }));
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<std::vector<double>> each(clients);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int round = 0; round < rounds; ++round) each[c].push_back(millisecondsOf([&] { search(c); }));
      });
    }
    for (auto& t : threads) t.join();
    const auto t2 = std::chrono::steady_clock::now();
    for (const auto& ms : each) togetherMs.insert(togetherMs.end(), ms.begin(), ms.end());
    aloneSeconds += std::chrono::duration<double>(t1 - t0).count();
    togetherSeconds += std::chrono::duration<double>(t2 - t1).count();
    aloneCalls += int64_t(clients) * rounds;
    togetherCalls += int64_t(clients) * rounds;
  }

  // Into a benchmark's counters: calls per second alone and together, their
  // ratio ("speedup"), the p99 of each and the floor beside them.
  template <class Counters>
  void report(Counters& counters, double floorMs) const {
    const double alonePerSecond = double(aloneCalls) / aloneSeconds;
    const double togetherPerSecond = double(togetherCalls) / togetherSeconds;
    counters["alone_per_s"] = alonePerSecond;
    counters["together_per_s"] = togetherPerSecond;
    counters["speedup"] = togetherPerSecond / alonePerSecond;
    counters["alone_p99_ms"] = percentile(aloneMs, 0.99);
    counters["together_p99_ms"] = percentile(togetherMs, 0.99);
    counters["floor_ms"] = floorMs;
  }
};

// Cheap deterministic numbers (xorshift), and unit vectors made of them, so
// a million vectors take a second.
struct XorShift {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::vector<float> unitVector(size_t dimension) {
    std::vector<float> v(dimension);
    double sum = 0;
    for (float& x : v) {
      x = float(int32_t(next() >> 32)) / 2147483648.0f;
      sum += double(x) * x;
    }
    for (float& x : v) x = float(x / std::sqrt(sum));
    return v;
  }
};

// Throws SQLite's message unless the status is OK or DONE.
inline void check(int status, sqlite3* db) {
  if (status != SQLITE_OK && status != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The file opened for one bulk write: no syncing, a transaction begun.
inline sqlite3* openForBulkWrite(const char* file, const char* pragmas = "PRAGMA synchronous=OFF") {
  sqlite3* db = nullptr;
  check(sqlite3_open(file, &db), db);
  check(sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  return db;
}

inline sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
  return statement;
}

// Finalizes the statements, commits and closes the file; the connection
// goes once an item writer still open on it is gone too.
inline void finishBulkWrite(sqlite3* db, std::initializer_list<sqlite3_stmt*> statements) {
  for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close_v2(db);
}

using test::ItemFields;
using test::ItemWriter;

// The item `id` of the volume "bench" at "/media/<name>"; the rest as the schema fills it.
inline ItemFields mediaItem(int64_t id, const std::string& name) {
  return {.id = id, .volume = "bench", .path = "/media/" + name, .name = name};
}

// A new catalog file with the volume "bench" mounted at "/", opened for one
// bulk write without journal or sync (finish with finishBulkWrite).
inline sqlite3* openNewCatalogForBulkWrite(const std::filesystem::path& file) {
  {
    Catalog catalog(file);
    catalog.trash().upsertVolume("bench", "bench", "/");
  }
  return openForBulkWrite(file.c_str(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
}

// `items` photos of one frame each (random unit vectors) in a new catalog
// file; each path holds an animal of six ("kucing" one path in six), a colour
// of seven and a place of five: "/media/kucing_hitam_pantai_6.jpg".
inline void fillWordPhotos(const std::filesystem::path& file, int64_t items, size_t dim = 768) {
  static const char* const animals[] = {"kucing", "anjing", "burung", "kuda", "sapi", "ikan"};
  static const char* const colours[] = {"hitam", "putih", "merah", "biru", "hijau", "kuning", "abu"};
  static const char* const places[] = {"pantai", "gunung", "kota", "desa", "taman"};
  sqlite3* db = openNewCatalogForBulkWrite(file);
  ItemWriter item(db);
  sqlite3_stmt* frame = prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, -1, ?)");
  XorShift random;
  for (int64_t id = 1; id <= items; ++id) {
    const std::string name =
        std::string(animals[id % 6]) + "_" + colours[id % 7] + "_" + places[id % 5] + "_" + std::to_string(id) + ".jpg";
    ItemFields row = mediaItem(id, name);
    row.mtime = 1.6e9 + double(id) * 600;
    row.size = 1000000;
    row.chash = "h" + std::to_string(id);
    item.add(row);
    std::vector<float> v = random.unitVector(dim);
    sqlite3_bind_int64(frame, 1, id);
    sqlite3_bind_blob(frame, 2, v.data(), int(v.size() * sizeof(float)), SQLITE_TRANSIENT);
    check(sqlite3_step(frame), db);
    sqlite3_reset(frame);
  }
  finishBulkWrite(db, {frame});
}

}  // namespace quorvin::bench

// Where users wait, each beside its floor in the same run: a text search of
// one and of three words and a search with two aspect vectors against one
// bare sgemv over a matrix of the same shape, and a rescan of unchanged files
// against `find -printf` over the same tree. Arguments: items and frames per
// item (the rescan: files). Each run repeats both sides and reports the
// medians and their ratio.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "search/Engine.h"
#include "support/IndexerAccess.h"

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
  catalog->upsertVolume(volume->uuid(), volume->name(), volume->mountPath().string());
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

}  // namespace

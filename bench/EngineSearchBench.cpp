// One search through the engine on a catalog of 100,000 videos with 8 frames
// each (800,000 index rows of 768 floats), for a one-word, a three-word and a
// people query, with the time of its parts measured apart: the embedding of
// the query, the index scoring, the word-match statement and the item reads
// (for the people query: the people read, their item sets and the listing).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/ReportStore.h"
#include "search/Engine.h"
#include "search/QueryWords.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvin::Catalog;
using quorvin::Engine;
using quorvin::bench::check;
using quorvin::bench::millisecondsOf;

// Builds one synthetic catalog in a temporary folder, opens an engine on it and times whole
// searches against it. Three registered benchmarks share that catalog and differ only in their
// query text. Each pass times `Engine::search`, then stops the clock and runs the parts by hand
// through the engine's index and stores, adding up their milliseconds. Whether the query names
// known people decides which parts run and which counters are reported.
constexpr int64_t kItems = 100'000;
constexpr int kFramesPerItem = 8;
constexpr size_t kDim = 768;
constexpr int64_t kLimit = 48;  // the search route's default

const char* const kWords[] = {"kucing", "anjing", "pantai",  "gunung", "laut",   "langit", "merah",  "biru",
                              "hijau",  "rumah",  "mobil",   "jalan",  "pohon",  "bunga",  "malam",  "pagi",
                              "anak",   "pasar",  "sekolah", "kantor", "taman",  "sungai", "kota",   "desa",
                              "makan",  "main",   "liburan", "nikah",  "ulang",  "tahun",  "kereta", "sawah",
                              "danau",  "hutan",  "kapal",   "motor",  "sepeda", "kopi",   "hujan",  "senja"};
// 40 words: the array's size divided by that of one pointer, so the random picks below follow when
// the list grows.
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Every item's path holds three words of the list, every tenth item has
// recognised text; everyone shows one of 48 named people, "Ani" 3,030 items
// and "Budi" 2,997, 376 of them together.
struct Setup {
  quorvin::bench::TempDir dir;
  std::shared_ptr<Engine> engine;  // closed before its folder goes
  double fillSeconds = 0;
  double engineSeconds = 0;

  // The models are made before the first clock reading, so they count in neither figure. The
  // catalog is filled before the engine opens the same file; `engineSeconds` covers only that
  // opening.
  Setup() {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    const fs::path file = dir / "data" / "catalog.sqlite";
    auto t0 = Clock::now();
    fill(file);
    auto t1 = Clock::now();
    engine = quorvin::bench::engineWithModels(file, models);
    auto t2 = Clock::now();
    fillSeconds = std::chrono::duration<double>(t1 - t0).count();
    engineSeconds = std::chrono::duration<double>(t2 - t1).count();
  }
  static void fill(const fs::path& file) {
    sqlite3* db = quorvin::bench::openNewCatalogForBulkWrite(file);
    quorvin::bench::ItemWriter item(db);
    sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id, ts, emb) VALUES(?, ?, ?)");
    sqlite3_stmt* face = quorvin::bench::prepare(db,
                                                 "INSERT INTO faces(item_id, person_id, ts, x, y, w, h, quality, emb) "
                                                 "VALUES(?, ?, 0, 0.1, 0.1, 0.3, 0.3, 0.9, ?)");
    const char* const names[] = {"Ani", "Budi"};
    // Ids 1 and 2 become "Ani" and "Budi", 3 to 50 "Orang 3" to "Orang 50". The people branch of
    // the benchmark relies on the first two ids.
    for (int p = 1; p <= 50; ++p) {
      std::string name = p <= 2 ? names[p - 1] : "Orang " + std::to_string(p);
      std::string sql = "INSERT INTO people(id, name, created_at) VALUES(" + std::to_string(p) + ", '" + name + "', 0)";
      check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db);
    }
    const float faceEmbedding[4] = {1, 0, 0, 0};
    // The reset lets the statement be bound and stepped again. `SQLITE_STATIC` makes SQLite keep
    // the pointer without a copy, so `faceEmbedding` has to outlive the last step.
    auto addFace = [&](int64_t id, int64_t person) {
      sqlite3_bind_int64(face, 1, id);
      sqlite3_bind_int64(face, 2, person);
      sqlite3_bind_blob(face, 3, faceEmbedding, sizeof faceEmbedding, SQLITE_STATIC);
      check(sqlite3_step(face), db);
      sqlite3_reset(face);
    };

    quorvin::bench::XorShift random;
    for (int64_t id = 1; id <= kItems; ++id) {
      std::string name;
      for (int w = 0; w < 3; ++w) name += std::string(kWords[random.next() % kWordCount]) + "_";
      // The id keeps names distinct even when the same three words are drawn, as in
      // "kucing_laut_kucing_17.mp4".
      name += std::to_string(id) + ".mp4";
      std::string ocr;
      if (id % 10 == 0) {
        for (int w = 0; w < 6; ++w) ocr += std::string(w ? " " : "") + kWords[random.next() % kWordCount];
      }
      // Times lie a minute apart, so a higher id is a newer item. Hashes repeat after 90,000:
      // items 90,001 to 100,000 share theirs with items 1 to 10,000, for instance 90,001 and 1
      // both have "h1".
      item.add({.id = id,
                .volume = "bench",
                .path = "/videos/" + name,
                .name = name,
                .kind = "video",
                .mtime = 1.6e9 + double(id) * 60,
                .size = 1000,
                .ocr = ocr,
                .duration = 30,
                .source = "phone",
                .chash = "h" + std::to_string(id % 90'000)});
      for (int f = 0; f < kFramesPerItem; ++f) {
        std::vector<float> v = random.unitVector(kDim);
        sqlite3_bind_int64(frame, 1, id);
        sqlite3_bind_double(frame, 2, 2.0 * f);
        // `v` ends with each pass while the binding survives the reset, so SQLite takes its own
        // copy of the 3,072 bytes.
        sqlite3_bind_blob(frame, 3, v.data(), int(v.size() * sizeof(float)), SQLITE_TRANSIENT);
        check(sqlite3_step(frame), db);
        sqlite3_reset(frame);
      }
      if (id % 33 == 0) addFace(id, 1);                  // Ani
      // Multiples of 330, 303 items.
      if (id % 33 == 0 && id % 10 == 0) addFace(id, 2);  // Budi with her
      // 2,702 items. Multiples of 1,221 show Ani as well, which gives 303 + 81 - 8 = 376 shared
      // items; the 8 multiples of 12,210 get two faces of Budi.
      if (id % 37 == 0) addFace(id, 2);                  // Budi alone
      // Persons 3 to 50 in turn: item 47 gets 50, item 48 gets 3.
      addFace(id, 3 + id % 48);
    }
    quorvin::bench::finishBulkWrite(db, {frame, face});
  }
};

// Built on the first call and kept until exit, so the costly fill runs once however often the
// library calls the benchmark function. Callers fetch it before their timed loop.
Setup& setup() {
  static Setup s;
  return s;
}

// The whole search, then (untimed) each of its parts once.
void BM_Search(benchmark::State& state, const char* query) {
  Setup& s = setup();
  Engine& engine = *s.engine;
  Catalog& catalog = engine.catalog();
  const std::string text = query;
  const auto words = quorvin::QueryWords::queryWords(text);
  const std::string normalized = engine.normalizer().normalize(text);
  // Asks the engine itself, so the parts measured follow the names it finds in the catalog.
  const bool people = !engine.peopleNamed(text).people.empty();
  double embed = 0, scoring = 0, wordSQL = 0, reads = 0, peopleRead = 0, personSets = 0, listing = 0;
  size_t results = 0;
  for (auto _ : state) {
    auto out = engine.search(text, {}, kLimit, false);
    results = out.results.size();
    // Everything up to `ResumeTiming` stays out of the reported search time but still lengthens
    // the run.
    state.PauseTiming();
    peopleRead += millisecondsOf([&] { benchmark::DoNotOptimize(catalog.people().peopleNames(1, 500)); });
    if (people) {
      std::unordered_set<int64_t> both;
      personSets += millisecondsOf([&] {
        // Fixed to the ids `fill` gave Ani and Budi, so this branch fits only a query naming those
        // two.
        auto ani = catalog.people().itemIDs(int64_t(1));
        auto budi = catalog.people().itemIDs(int64_t(2));
        for (int64_t id : ani) {
          if (budi.count(id)) both.insert(id);
        }
      });
      listing += millisecondsOf([&] {
        auto items = catalog.reports().newestItems(std::nullopt, kLimit, std::nullopt, both, Catalog::Order::new_);
        std::vector<int64_t> ids;
        for (const auto& item : items) ids.push_back(item.id);
        benchmark::DoNotOptimize(engine.results(ids));  // items again, and each video's first frame
      });
    } else {
      std::vector<float> vector;
      // The order matters: scoring needs this vector, and the item reads below need the hits from
      // scoring.
      embed += millisecondsOf([&] { vector = engine.embedQuery(normalized); });
      std::vector<quorvin::SearchIndex::ZHit> hits;
      scoring += millisecondsOf([&] { hits = engine.index().searchZ(vector, {}, kLimit * 2); });
      wordSQL += millisecondsOf(
          [&] { benchmark::DoNotOptimize(catalog.itemsMatchingAny(words, std::nullopt, kLimit * 4, std::nullopt)); });
      reads += millisecondsOf([&] {
        std::vector<int64_t> ids;
        for (const auto& hit : hits) ids.push_back(hit.itemID);
        benchmark::DoNotOptimize(catalog.items().items(ids, false));
        benchmark::DoNotOptimize(catalog.items().contentHashes(ids));
      });
    }
    state.ResumeTiming();
  }
  // The sums grow by one measurement per pass, so dividing by the passes gives means; `results` is
  // simply the last pass's count.
  const double n = double(state.iterations());
  state.counters["people_ms"] = peopleRead / n;
  if (people) {
    state.counters["person_sets_ms"] = personSets / n;
    state.counters["listing_ms"] = listing / n;
  } else {
    state.counters["embed_ms"] = embed / n;
    state.counters["index_ms"] = scoring / n;
    state.counters["words_sql_ms"] = wordSQL / n;
    state.counters["item_reads_ms"] = reads / n;
  }
  state.counters["results"] = double(results);
  // Both come from the shared setup, so all queries in one run report the same values.
  state.counters["fill_s"] = s.fillSeconds;
  state.counters["engine_start_s"] = s.engineSeconds;
}
// Wall time is reported and also counts towards the three-second minimum.
BENCHMARK_CAPTURE(BM_Search, one_word, "kucing")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_Search, three_words, "kucing di pantai")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_Search, people, "Ani dan Budi")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

// Item writes, listings, word search and the frame stream on a catalog of
// 100,000 items with one 768-float frame each.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"

namespace {

namespace fs = std::filesystem;
using quorvin::Catalog;

// The count also scales the hash range in fill() and the date window of
// BM_NewestItemsWithFilterSet, so both keep their proportions when it changes.
constexpr int kItems = 100'000;
constexpr int kDim = 768;

// Source of the names, folders, texts and tags in fill(). BM_ItemsMatchingAnyTwoWords searches for
// "pantai" and "kopi", so both have to stay in the list.
const char* const kWords[] = {"pantai",   "bandung", "kuta",  "gunung", "pasar", "sekolah", "kantor", "rumah",
                              "keluarga", "liburan", "makan", "kopi",   "hujan", "malam",   "pagi",   "jalan"};
// The empty entry leaves about one item in five without a place.
const char* const kPlaces[] = {"Bandung, Jawa Barat, Indonesia", "Kuta, Bali, Indonesia", "Jakarta, Indonesia",
                               "Yogyakarta, Indonesia", ""};

using quorvin::bench::check;

// The values are not scaled to unit length; the benchmarks here store and read vectors but never
// compare them.
std::vector<float> randomEmbedding(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (float& x : v) x = normal(rng);
  return v;
}

// Fills a new catalog with raw statements in one transaction: the catalog's own
// writes would take one commit per item.
void fill(const fs::path& file) {
  sqlite3* db = quorvin::bench::openForBulkWrite(file.c_str());
  check(sqlite3_exec(db,
                     "INSERT INTO volumes(uuid,name,mount_path,last_seen) VALUES('v1','Disk','/media/disk',0),"
                     "('v2','Backup','/media/backup',0)",
                     nullptr, nullptr, nullptr),
        db);
  quorvin::bench::ItemWriter item(db);
  sqlite3_stmt* frame = quorvin::bench::prepare(db, "INSERT INTO frames(item_id,ts,emb) VALUES(?,-1,?)");
  sqlite3_stmt* tag = quorvin::bench::prepare(db, "INSERT INTO item_tags(item_id,tag) VALUES(?,?)");
  // One seeded generator feeds every draw below, so adding, removing or moving a draw changes all
  // the rows after it.
  std::mt19937 rng(7);
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  for (int i = 0; i < kItems; ++i) {
    // Rolls 0 to 15 make a photo (80%), 16 to 18 a video (15%) and 19 another file (5%). The first
    // letter of the kind then picks the extension and whether there is speech, a duration and a
    // frame.
    int kindRoll = static_cast<int>(rng() % 20);
    const char* kind = kindRoll < 16 ? "photo" : kindRoll < 19 ? "video" : "other";
    // The item number keeps names and paths unique although the words repeat.
    std::string name = word() + "_" + std::to_string(i) + (kind[0] == 'v' ? ".mov" : kind[0] == 'o' ? ".pdf" : ".jpg");
    std::string path = "/" + word() + "/" + word() + "/" + name;
    std::string ocr = rng() % 4 == 0 ? word() + " " + word() : "";
    std::string speech = kind[0] == 'v' ? word() + " " + word() + " " + word() : "";
    const char* sources[] = {"phone", "camera", "screen", ""};
    // 90,000 possible hashes for 100,000 items: at least 10,000 items repeat the hash of an
    // earlier one, so the catalog holds duplicates.
    std::string hash = std::to_string(rng() % (kItems * 9 / 10));
    // Braced values are read in order: the size, source and place draw from rng in that order.
    int64_t id = item.add({.volume = i % 10 == 0 ? "v2" : "v1",
                           .path = path,
                           .name = name,
                           .kind = kind,
                           .mtime = 1.4e9 + i * 3000.0,
                           .size = 100'000 + static_cast<int64_t>(rng() % 10'000'000),
                           .ocr = ocr,
                           .duration = kind[0] == 'v' ? 30.0 : 0.0,
                           .speech = speech,
                           .source = sources[rng() % 4],
                           .gps = "",
                           .place = kPlaces[rng() % std::size(kPlaces)],
                           .chash = hash});
    // Items of the kind "other" get no frame, which leaves about 95,000 frame rows.
    if (kind[0] != 'o') {
      Catalog::Blob blob = Catalog::encodeEmbedding(randomEmbedding(rng));
      sqlite3_bind_int64(frame, 1, id);
      // SQLite has to copy the bytes: the blob dies at the end of this block, while the statement
      // keeps its binding until the next frame.
      sqlite3_bind_blob(frame, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      check(sqlite3_step(frame), db);
      // Without the reset, SQLite refuses the next item's bindings.
      sqlite3_reset(frame);
    }
    if (rng() % 10 == 0) {
      std::string t = word();
      sqlite3_bind_int64(tag, 1, id);
      sqlite3_bind_text(tag, 2, t.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(tag), db);
      sqlite3_reset(tag);
    }
  }
  quorvin::bench::finishBulkWrite(db, {frame, tag});
}

// One catalog for every benchmark of the run, removed at exit.
class BenchCatalog {
 public:
  // Built by the first benchmark that asks. Each one calls this before its timed loop, so filling
  // the catalog is never measured.
  static Catalog& get() {
    static BenchCatalog instance;
    return *instance.catalog_;
  }

 private:
  BenchCatalog() {
    fs::path file = dir_ / "catalog.sqlite";
    { Catalog schema(file); }
    // The raw inserts need the tables that the short-lived Catalog above has created. The shared
    // catalog is opened only after the bulk write has been committed.
    fill(file);
    catalog_ = std::make_unique<Catalog>(file);
  }
  // Has to stay declared before catalog_, since members are destroyed in reverse order.
  quorvin::bench::TempDir dir_;
  std::unique_ptr<Catalog> catalog_;  // closed before its folder goes
};

void BM_UpsertItem8Frames(benchmark::State& state) {
  Catalog& catalog = BenchCatalog::get();
  std::mt19937 rng(11);
  std::vector<Catalog::FrameInput> frames;
  // Timestamps 0, 2, ... 14, all within the 16 seconds given as the duration. The frames are made
  // once, outside the timing.
  for (int i = 0; i < 8; ++i) frames.push_back({i * 2.0, randomEmbedding(rng)});
  int n = 0;
  for (auto _ : state) {
    std::string path = "/bench/new/clip" + std::to_string(n++) + ".mov";
    benchmark::DoNotOptimize(catalog.items().upsertItem(
        {"v1", path, Catalog::Kind::video, 1.7e9, 1'000'000, frames, "teks", "", 16.0, "Pixel 8", "phone"}));
  }
  state.SetItemsProcessed(state.iterations());
  // The library may call this function several times, and n starts again at 0 each time: paths
  // left behind would be met again as existing items. The other benchmarks share this catalog too.
  catalog.items().deleteItems("v1", "/bench");
}
BENCHMARK(BM_UpsertItem8Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewestItemsWithFilterSet(benchmark::State& state) {
  Catalog& catalog = BenchCatalog::get();
  // About a fifth of the catalog passes the date filter.
  auto ids = catalog.items().itemIDs(1.4e9 + kItems * 3000.0 * 0.4, 1.4e9 + kItems * 3000.0 * 0.6, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt);
  // With 3000 seconds between items, the window runs from item 40,000 to item 60,000, so this
  // should show about 20,000.
  state.counters["set"] = static_cast<double>(ids->size());
  for (auto _ : state) {
    // The set is computed once above, so the loop times the listing alone, with the source filter
    // applied on top of the set.
    auto items = catalog.reports().newestItems(std::nullopt, 200, std::string("phone"), ids, Catalog::Order::new_);
    benchmark::DoNotOptimize(items.data());
  }
}
BENCHMARK(BM_NewestItemsWithFilterSet)->Unit(benchmark::kMillisecond);

void BM_ItemsMatchingAnyTwoWords(benchmark::State& state) {
  Catalog& catalog = BenchCatalog::get();
  for (auto _ : state) {
    // Each path holds three random words of 16, so about a third of them (1 - (7/8)^3 = 0.33) hold
    // one of these two: far more matches than the 200 asked for.
    auto found = catalog.itemsMatchingAny({"pantai", "kopi"}, std::nullopt, 200, std::nullopt);
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_ItemsMatchingAnyTwoWords)->Unit(benchmark::kMillisecond);

void BM_AllFrames(benchmark::State& state) {
  Catalog& catalog = BenchCatalog::get();
  int64_t bytes = 0;
  for (auto _ : state) {
    double sum = 0;
    quorvin::test::allFrames(catalog, [&](const Catalog::Frame& f) {
      // Using one float of each frame and keeping the sum stops the compiler from dropping the
      // reads.
      sum += f.embedding[0];
      bytes += static_cast<int64_t>(f.embedding.size() * sizeof(float));
    });
    benchmark::DoNotOptimize(sum);
  }
  // The total over all iterations, as the library divides it by the whole measured time.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AllFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Every report and listing of the catalog at 100,000 and 1,000,000 items,
// each beside its floor: one bare scan of the columns it reads, on a
// read-only connection of its own. A ratio that stays put from the small
// catalog to the large one is a report that grows as the catalog does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"

namespace {

namespace fs = std::filesystem;
using quorvin::Catalog;
using quorvin::bench::check;
using Kind = Catalog::Kind;
using Order = Catalog::Order;

// Picked by (i / 20) % 4, so ids 20 to 39 are in Bandung, 60 to 79 have no place, and 80 starts
// again at Kuta. The empty entry leaves about a quarter of the items without a place.
const char* const kPlaces[] = {"Kuta, Bali, Indonesia", "Bandung, Jawa Barat, Indonesia", "Jakarta, Indonesia", ""};
const char* const kSources[] = {"phone", "camera", "screen", ""};

// Items on two disks and a cloud drive: 70 % of the hashes their own, the
// rest shared by three (on the same disk or across both); one in twenty in
// the trash, one in twenty a remote copy, one in twenty of kind other; a
// place for runs of 20 items; a day per 50 items.
void fill(const fs::path& file, int64_t items) {
  sqlite3* db = quorvin::bench::openNewCatalogForBulkWrite(file);
  // The uuids must stay the ones the loop below writes into each item's volume: v1, v2 and gdrive.
  // The cloud drive is the one without a mount path.
  check(sqlite3_exec(db,
                     "INSERT INTO volumes(uuid,name,mount_path,last_seen) VALUES('v1','Disk','/media/disk',0),"
                     "('v2','Backup','/media/backup',0),('gdrive','Drive',NULL,0)",
                     nullptr, nullptr, nullptr),
        db);
  quorvin::bench::ItemWriter item(db);
  quorvin::bench::XorShift random;
  for (int64_t i = 1; i <= items; ++i) {
    // One roll settles all three traits, so they exclude each other: 3 is a remote copy, 7 is kind
    // other, 12 is a video, and 20 or more is a local photo. A remote copy is therefore a photo
    // with a .jpg name.
    const uint64_t roll = random.next() % 100;
    const bool remote = roll < 5;
    const bool other = roll >= 5 && roll < 10;
    const bool video = roll >= 10 && roll < 20;
    // Names repeat on purpose: at 100,000 items the modulus is 33,334, so ids 1, 33,335 and 66,669
    // all carry the number 1. Only their extensions can set them apart.
    const std::string name = "IMG_" + std::to_string(i % (items / 3 + 1)) + (video ? ".mov" : other ? ".pdf" : ".jpg");
    const std::string volume = remote ? "gdrive" : i % 7 == 0 ? "v2" : "v1";
    // Each item draws for itself, so a "g" hash has one to three holders: ids 3, 4 and 5 all map
    // to g1, but only those drawing 7 or more take it. The draw is made for remote items too,
    // though they store "-" instead, which keeps five draws to every item.
    const std::string hash = random.next() % 10 < 7 ? "h" + std::to_string(i) : "g" + std::to_string(i / 3);
    // The id is part of the path, so paths stay unique while names repeat. For the time, id 125
    // falls on day 2, minute 25, which is 1.6e9 + 172,800 + 1,500. The random draws in this list
    // run in the order written, so moving or adding one changes the data of the items that follow.
    item.add({.volume = volume,
              .path = "/" + std::to_string(i % 997) + "/" + std::to_string(i) + "/" + name,
              .name = name,
              .kind = video ? "video" : other ? "other" : "photo",
              .mtime = 1.6e9 + static_cast<double>(i / 50) * 86400.0 + static_cast<double>(i % 50) * 60.0,
              .size = 1000 + static_cast<int64_t>(random.next() % 5'000'000),
              .duration = video ? 12.0 : 0.0,
              .source = kSources[random.next() % 4],
              .gps = "",
              .place = kPlaces[(i / 20) % 4],
              .trashedAt = random.next() % 20 == 0 ? std::optional<double>(1.7e9) : std::nullopt,
              .remote = remote ? "key" + std::to_string(i) : "",
              .chash = remote ? "-" : hash});
  }
  quorvin::bench::finishBulkWrite(db, {});
}

// One catalog per size, filled on first use and kept for the run.
Catalog& catalogOf(int64_t items) {
  // Declared before the map and so destroyed after it: the catalogs go first, then the folder
  // their files are in.
  static quorvin::bench::TempDir dir;
  static std::map<int64_t, std::unique_ptr<Catalog>> catalogs;
  auto& slot = catalogs[items];
  // The lookup above leaves an empty pointer for a new size. The file is filled through its own
  // connection before the Catalog opens it, and the slot is set last, so a fill that throws leaves
  // it empty.
  if (!slot) {
    const fs::path file = dir.path() / ("catalog-" + std::to_string(items) + ".sqlite");
    fill(file, items);
    slot = std::make_unique<Catalog>(file);
  }
  return *slot;
}

// The calling thread's CPU time in milliseconds: the reads run on it, and
// it drifts less than the wall time on a shared machine.
double threadCPUMilliseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The floor: every row of items stepped once with the columns read.
double scanMilliseconds(const fs::path& file, const char* columns) {
  sqlite3* db = nullptr;
  // Opening and closing stay outside the timed part, while preparing, stepping and finalizing are
  // inside it. A new connection for each scan means its own page cache starts empty.
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  // There is no WHERE, so trashed and remote rows count towards the floor too. The column list
  // goes into the SQL as it stands and must name columns of items.
  const std::string sql = std::string("SELECT ") + columns + " FROM items";
  const double ms = quorvin::bench::millisecondsOf([&] {
    sqlite3_stmt* statement = quorvin::bench::prepare(db, sql.c_str());
    int64_t sum = 0;
    const int n = sqlite3_column_count(statement);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Asking for the byte length makes SQLite produce each value, and numbers are turned into
      // text for it. The sum exists only to give the loop a result that can't be optimized away.
      for (int c = 0; c < n; ++c) sum += sqlite3_column_bytes(statement, c);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(statement);
  });
  sqlite3_close(db);
  return ms;
}

// Runs the report and its floor in turn within each iteration, so a slow spell of the machine
// tends to touch both. The benchmark's own time covers the two together; the counters tell them
// apart. The catalog is fetched before the loop, which keeps its filling out of every figure.
void measure(benchmark::State& state, const char* columns, const std::function<size_t(Catalog&)>& report) {
  Catalog& catalog = catalogOf(state.range(0));
  double ms = 0, floorMs = 0, cpu = 0, floorCPU = 0;
  size_t answer = 0;
  for (auto _ : state) {
    const double c0 = threadCPUMilliseconds();
    ms += quorvin::bench::millisecondsOf([&] { answer = report(catalog); });
    const double c1 = threadCPUMilliseconds();
    floorMs += scanMilliseconds(catalog.path(), columns);
    cpu += c1 - c0;
    // Spans the whole scan call, with its opening and closing of the connection, whereas floorMs
    // holds only the scan itself.
    floorCPU += threadCPUMilliseconds() - c1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms"] = ms / n;
  state.counters["floor_ms"] = floorMs / n;
  // A ratio of totals, not a mean of ratios: 90 ms of reports over 30 ms of scans gives 3,
  // whatever the single iterations did.
  state.counters["ratio"] = ms / floorMs;
  state.counters["cpu_ms"] = cpu / n;
  state.counters["cpu_ratio"] = cpu / floorCPU;
  state.counters["rows"] = static_cast<double>(answer);
}

void sizes(benchmark::internal::Benchmark* b) {
  // The count is fixed, so the library doesn't search for one by repeating the slow large runs.
  b->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

// Shared by the three benchmarks of items without a backup, so their ratios rest on the same floor
// and can be compared.
const char* const kUnbackedColumns = "id, volume_uuid, kind, remote, chash, name, size, gone_at";

void BM_Unbacked(benchmark::State& state) {
  measure(state, kUnbackedColumns, [](Catalog& c) { return c.reports().unbacked().size(); });
}
BENCHMARK(BM_Unbacked)->Apply(sizes);

void BM_UnbackedIDs(benchmark::State& state) {
  measure(state, kUnbackedColumns, [](Catalog& c) { return c.reports().unbackedIDs("all").size(); });
}
BENCHMARK(BM_UnbackedIDs)->Apply(sizes);

// What GET /browse?nobackup=all asks of the catalog: the ids, then the newest 60 of them.
void BM_BrowseNoBackup(benchmark::State& state) {
  measure(state, kUnbackedColumns, [](Catalog& c) {
    return c.reports().newestItems(std::nullopt, 60, std::nullopt, c.reports().unbackedIDs("all"), Order::new_).size();
  });
}
BENCHMARK(BM_BrowseNoBackup)->Apply(sizes);

void BM_Duplicates(benchmark::State& state) {
  measure(state, "chash, size, id, gone_at, remote, kind", [](Catalog& c) {
    // Groups and totals are timed together against a single scan; the rows counter shows the
    // groups alone.
    const size_t groups = c.reports().duplicateGroups(60).size();
    benchmark::DoNotOptimize(c.reports().duplicateTotals());
    return groups;
  });
}
BENCHMARK(BM_Duplicates)->Apply(sizes);

void BM_Events(benchmark::State& state) {
  measure(state, "mtime, place, id, gone_at, kind", [](Catalog& c) { return c.reports().events(6, 40).size(); });
}
BENCHMARK(BM_Events)->Apply(sizes);

void BM_Places(benchmark::State& state) {
  measure(state, "place, gone_at", [](Catalog& c) { return c.reports().placeCounts().size(); });
}
BENCHMARK(BM_Places)->Apply(sizes);

void BM_Trash(benchmark::State& state) {
  measure(state, "id, volume_uuid, rel_path, name, kind, mtime, size, gone_at",
          [](Catalog& c) { return c.trash().trashedItems().size(); });
}
BENCHMARK(BM_Trash)->Apply(sizes);

void BM_Volumes(benchmark::State& state) {
  measure(state, "volume_uuid, gone_at", [](Catalog& c) { return c.trash().volumes().size(); });
}
BENCHMARK(BM_Volumes)->Apply(sizes);

// Browse with each filter: the window's ids (when the filter is one of
// them), then the newest 60 live items passing it.
struct Filter {
  const char* name;
  std::function<std::vector<Catalog::Item>(Catalog&)> browse;
};
const std::vector<Filter>& filters() {
  // BM_Browse picks entries by position, so the order here gives the benchmark's second argument
  // its meaning.
  static const std::vector<Filter> all = {
      {"none",
       [](Catalog& c) { return c.reports().newestItems(std::nullopt, 60, std::nullopt, std::nullopt, Order::new_); }},
      {"kind video",
       [](Catalog& c) { return c.reports().newestItems(Kind::video, 60, std::nullopt, std::nullopt, Order::new_); }},
      {"source screen",
       [](Catalog& c) {
         return c.reports().newestItems(std::nullopt, 60, std::string("screen"), std::nullopt, Order::new_);
       }},
      {"sort big",
       [](Catalog& c) { return c.reports().newestItems(std::nullopt, 60, std::nullopt, std::nullopt, Order::big); }},
      {"sort name",
       [](Catalog& c) { return c.reports().newestItems(std::nullopt, 60, std::nullopt, std::nullopt, Order::name); }},
      {"dates",
       [](Catalog& c) {
         // The window spans 200 days of 50 items, so about 10,000 items at either size: a tenth of
         // the small catalog but a hundredth of the large one.
         return c.reports().newestItems(
             std::nullopt, 60, std::nullopt,
             c.items().itemIDs(1.6e9, 1.6e9 + 200 * 86400.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
             Order::new_);
       }},
      {"volume",
       [](Catalog& c) {
         // Every seventh item that isn't remote is on v2, so this id list grows with the catalog.
         return c.reports().newestItems(
             std::nullopt, 60, std::nullopt,
             c.items().itemIDs(std::nullopt, std::nullopt, std::string("v2"), std::nullopt, std::nullopt, std::nullopt),
             Order::new_);
       }},
      {"place",
       [](Catalog& c) {
         // The text occurs in three of the four places, so the id list can be long.
         return c.reports().newestItems(std::nullopt, 60, std::nullopt,
                                        c.items().itemIDs(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                          std::string(", Indonesia"), std::nullopt),
                                        Order::new_);
       }},
      {"duration",
       [](Catalog& c) {
         // Videos last 12 seconds and everything else 0, so the range picks out the videos, about
         // a tenth of the items.
         return c.reports().newestItems(
             std::nullopt, 60, std::nullopt,
             c.items().itemIDs(std::nullopt, std::nullopt, std::nullopt, Catalog::DurationRange{10.0, 60.0},
                               std::nullopt, std::nullopt),
             Order::new_);
       }},
      {"format",
       [](Catalog& c) {
         // About 85 % of the names end in .jpg, remote copies included, the largest share among
         // the id windows here.
         return c.reports().newestItems(std::nullopt, 60, std::nullopt,
                                        c.items().itemIDs(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt, std::string("jpg")),
                                        Order::new_);
       }},
  };
  return all;
}

void BM_Browse(benchmark::State& state) {
  // An index past the list throws here instead of reading beyond it.
  const Filter& filter = filters().at(static_cast<size_t>(state.range(1)));
  state.SetLabel(filter.name);
  measure(state, "id, volume_uuid, rel_path, name, kind, mtime, size, duration, device, source, place, gone_at",
          [&](Catalog& c) { return filter.browse(c).size(); });
}
// Two sizes by ten filters make 20 runs. The range 0 to 9 must follow the length of filters(): an
// entry added there isn't run until the range is widened. The settings repeat those of sizes(),
// which passes one argument where this needs two.
BENCHMARK(BM_Browse)
    ->ArgsProduct({{100'000, 1'000'000}, benchmark::CreateDenseRange(0, 9, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

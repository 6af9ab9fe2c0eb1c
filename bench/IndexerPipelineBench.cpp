// Indexing synthetic photos of several sizes through the whole pipeline with
// the generated models, the cost of each stage on its own, and a rescan of
// 10,000 unchanged files against find walking the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "BenchSupport.h"
#include "analysis/DeviceInfo.h"
#include "analysis/Encoders.h"
#include "analysis/Faces.h"
#include "analysis/MediaPreprocess.h"
#include "analysis/TextRecognition.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "platform/ImageDecoder.h"
#include "platform/PhotoMetadata.h"
#include "search/SearchIndex.h"
#include "support/IndexerAccess.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRescanFolders = 100;
constexpr int kRescanFilesPerFolder = 100;

using bench::mustRun;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Models, photos and the rescan tree, made once, removed at exit.
struct Scratch {
  bench::TempDir temp;
  const fs::path dir = VolumeInfo::resolvedPath(temp.path());
  std::map<int, std::vector<fs::path>> photos;  // by longer side

  Scratch() {
    bench::makeModels(models());
    // One picture per size; each copy gets other trailing bytes after the
    // end of its JPEG data, so every file has a hash of its own and is
    // decoded like the others.
    for (auto [w, h, n] : {std::tuple{640, 480, 64}, std::tuple{1600, 1200, 32}, std::tuple{4000, 3000, 16}}) {
      fs::path base = dir / ("base-" + std::to_string(w) + ".jpg");
      mustRun({"/usr/bin/convert", "-size", std::to_string(w) + "x" + std::to_string(h), "plasma:fractal", "-quality",
               "90", base.string()});
      for (int i = 0; i < n; ++i) {
        fs::path file = dir / ("photos-" + std::to_string(w)) / ("p" + std::to_string(i) + ".jpg");
        fs::create_directories(file.parent_path());
        fs::copy_file(base, file);
        std::ofstream(file, std::ios::app) << "unique " << i;
        photos[w].push_back(file);
      }
    }
  }
  fs::path models() const { return dir / "models"; }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

std::shared_ptr<ImageEncoder> encoder() {
  static auto e = std::make_shared<ImageEncoder>(scratch().models() / "siglip2_image.onnx", 2,
                                                 ImageEncoder::Accelerator::cpu, std::nullopt);
  return e;
}

using test::waitIdle;

// The sum of each stage's library calls on one file, in this process, by
// side, as BM_PipelineStages measured them in this run.
std::map<int, double>& floorSums() {
  static std::map<int, double> sums;
  return sums;
}

// The file's bytes mapped, as a reader process reads them.
struct Mapped {
  explicit Mapped(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    size = static_cast<size_t>(st.st_size);
    at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
  }
  ~Mapped() { ::munmap(at, size); }
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(at), size}; }
  void* at;
  size_t size;
};

// The whole pipeline, files on the indexer's workers: a fresh catalog each
// time. Its worker time per file (wall time × workers ÷ files) is compared
// with the sum of the stages' library floors.
void BM_IndexPhotos(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const auto& files = scratch().photos.at(side);
  const fs::path root = files.front().parent_path();
  auto faces = std::make_shared<FaceEncoder>(scratch().models() / "face_embed.onnx");
  double msPerFile = 0, wallMs = 0;
  int64_t workers = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path data = scratch().dir / ("data-" + std::to_string(side) + "-" + std::to_string(round++));
    auto catalog = std::make_shared<Catalog>(data / "catalog.sqlite");
    auto indexer = Indexer::create(catalog, std::make_shared<SearchIndex>(), encoder());
    indexer->setFaces(Indexer::Faces{faces, std::make_shared<FaceClusters>()});
    workers = indexer->workers();
    state.ResumeTiming();
    auto start = Clock::now();
    indexer->scan(root);
    waitIdle(*indexer);
    wallMs += msSince(start);
    state.PauseTiming();
    auto progress = indexer->progress();
    if (progress.done != static_cast<int64_t>(files.size())) state.SkipWithError("not every file was indexed");
    msPerFile = progress.msPerFile;
    std::error_code ec;
    fs::remove_all(data, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["msPerFile_reported"] = msPerFile;
  state.counters["ms_per_file"] = wallMs / static_cast<double>(state.iterations() * files.size());
  const double workerMs = wallMs * static_cast<double>(workers) / static_cast<double>(state.iterations() * files.size());
  state.counters["worker_ms_per_file"] = workerMs;
  if (auto floor = floorSums().find(side); floor != floorSums().end()) {
    state.counters["floor_sum_ms"] = floor->second;
    state.counters["ratio_to_floors"] = workerMs / floor->second;
  }
}

// Each stage on its own, one file after another on one thread: milliseconds
// per file and each stage's share of their sum.
void BM_PipelineStages(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const auto& files = scratch().photos.at(side);
  fs::path data = scratch().dir / ("stages-" + std::to_string(side));
  auto catalog = std::make_shared<Catalog>(data / "catalog.sqlite");
  catalog->trash().upsertVolume("bench", "bench", "/");
  auto indexer = Indexer::create(catalog, nullptr, nullptr);
  FaceEncoder faceEncoder(scratch().models() / "face_embed.onnx");
  const std::vector<std::string> languages = {"id-ID", "en-US"};
  std::map<std::string, double> ms, floorMs;
  int64_t done = 0;
  for (auto _ : state) {
    for (const auto& file : files) {
      auto start = Clock::now();
      auto image = decodeImage(file, 2 * clipSide);
      ms["decode"] += msSince(start);
      if (!image) {
        state.SkipWithError("undecodable photo");
        return;
      }
      // The floors of the two stages that read the file in a reader process:
      // the same libraries on the mapped bytes here.
      start = Clock::now();
      {
        Mapped mapped(file);
        benchmark::DoNotOptimize(decodeImageInProcess(mapped.bytes(), "jpg", 2 * clipSide));
      }
      floorMs["decode"] += msSince(start);
      start = Clock::now();
      {
        Mapped mapped(file);
        benchmark::DoNotOptimize(readPhotoMetadataInProcess(mapped.bytes()));
      }
      floorMs["metadata"] += msSince(start);
      start = Clock::now();
      std::string hash = Indexer::contentHash(file, static_cast<int64_t>(fs::file_size(file)));
      ms["hash"] += msSince(start);
      start = Clock::now();
      const auto [capture, position] = DeviceInfo::read(file, false);
      benchmark::DoNotOptimize(position);
      ms["metadata"] += msSince(start);
      start = Clock::now();
      auto embedding = encoder()->embed(prepareImage(*image));
      ms["embed"] += msSince(start);
      start = Clock::now();
      std::string text = TextRecognition::text(*image, languages);
      ms["ocr"] += msSince(start);
      start = Clock::now();
      for (const auto& face : FaceDetector::faces(*image, 0.06))
        benchmark::DoNotOptimize(faceEncoder.embed(face.aligned));
      ms["faces"] += msSince(start);
      start = Clock::now();
      int64_t id = catalog->items().upsertItem({"bench",
                                                file.string(),
                                                Catalog::Kind::photo,
                                                0,
                                                0,
                                                {{-1.0, embedding}},
                                                text,
                                                hash,
                                                0,
                                                capture.device,
                                                std::string(DeviceInfo::rawValue(capture.source))});
      ms["catalog_write"] += msSince(start);
      start = Clock::now();
      IndexerTestAccess::writeThumbnail(*indexer, id, *image, 256);
      ms["thumbnail"] += msSince(start);
      ++done;
    }
  }
  double total = 0, floorTotal = 0;
  for (const auto& [stage, value] : ms) total += value;
  for (const auto& [stage, value] : ms) {
    state.counters[stage + "_ms"] = value / static_cast<double>(done);
    state.counters[stage + "_share"] = value / total;
    floorTotal += floorMs.count(stage) ? floorMs[stage] : value;
  }
  for (const auto& [stage, value] : floorMs) state.counters[stage + "_floor_ms"] = value / static_cast<double>(done);
  state.counters["sum_ms"] = total / static_cast<double>(done);
  state.counters["floor_sum_ms"] = floorTotal / static_cast<double>(done);
  floorSums()[side] = floorTotal / static_cast<double>(done);
  std::error_code ec;
  fs::remove_all(data, ec);
}
BENCHMARK(BM_PipelineStages)
    ->Arg(640)
    ->Arg(1600)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_IndexPhotos)->Arg(640)->Arg(1600)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 10,000 photos in 100 folders, all catalogued and scanned once: the rescan
// only walks and compares signatures.
struct RescanTree {
  fs::path root;
  fs::path data;
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<Indexer> indexer;

  RescanTree() {
    root = scratch().dir / "rescan";
    data = scratch().dir / "rescan-data";
    catalog = std::make_shared<Catalog>(data / "catalog.sqlite");
    indexer = Indexer::create(catalog, std::make_shared<SearchIndex>(), nullptr);
    auto volume = *VolumeInfo::forPath(scratch().dir);
    catalog->trash().upsertVolume(volume.uuid(), volume.name(), volume.mountPath().string());
    for (int d = 0; d < kRescanFolders; ++d) {
      fs::path folder = root / ("folder" + std::to_string(d));
      fs::create_directories(folder);
      for (int i = 0; i < kRescanFilesPerFolder; ++i) {
        fs::path file = folder / ("IMG_" + std::to_string(i) + ".jpg");
        std::ofstream(file) << "photo " << d << " " << i;
        struct stat st {};
        ::stat(file.c_str(), &st);
        double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        // One frame, as the pipeline writes every photo: a row without frames is made again.
        catalog->items().upsertItem({volume.uuid(),
                                     volume.relativePath(file),
                                     Catalog::Kind::photo,
                                     mtime,
                                     st.st_size,
                                     {{-1.0, {0.0f}}},
                                     "",
                                     "",
                                     0,
                                     "",
                                     ""});
      }
    }
    // These photos can give no thumbnail: the first scan tries once and
    // marks them, the rescans below leave them alone.
    indexer->scan(root);
    waitIdle(*indexer);
  }
};

RescanTree& rescanTree() {
  static RescanTree tree;
  return tree;
}

void BM_RescanUnchanged(benchmark::State& state) {
  RescanTree& tree = rescanTree();
  for (auto _ : state) {
    tree.indexer->scan(tree.root);
    waitIdle(*tree.indexer);
    if (tree.indexer->progress().total != 0) state.SkipWithError("the rescan queued files");
  }
  state.SetItemsProcessed(state.iterations() * kRescanFolders * kRescanFilesPerFolder);
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// find listing the same tree with each file's time and size, process start included.
void BM_FindWalk(benchmark::State& state) {
  RescanTree& tree = rescanTree();
  for (auto _ : state) {
    auto result = runProcess({"/usr/bin/find", tree.root.string(), "-type", "f", "-printf", "%T@ %s %p\\n"},
                             std::chrono::minutes(1));
    if (!result.succeeded()) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kRescanFolders * kRescanFilesPerFolder);
}
BENCHMARK(BM_FindWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvin

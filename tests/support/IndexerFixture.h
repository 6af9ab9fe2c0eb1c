// An indexer over a real catalog in a temporary folder, with a fixture tree
// beside it, and helpers that read back what the pipeline wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "indexer/VolumeInfo.h"
#include "search/SearchIndex.h"
#include "support/CatalogFixture.h"
#include "support/IndexerAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace test {

namespace fs = std::filesystem;

// One catalogued row as the tests compare it.
struct StoredItem {
  int64_t id = 0;
  std::string kind;
  std::string chash;
  std::string ocr;
  std::string device;
  std::string source;
  std::string gps;
  double mtime = 0;
  double duration = 0;
  bool gone = false;
};

// The volume-relative paths of the live items.
inline std::set<std::string> liveRelPaths(Catalog& catalog) {
  auto paths = CatalogTestAccess::query(catalog, "SELECT rel_path FROM items WHERE gone_at IS NULL", {},
                                        [](const Catalog::Row& r) { return r.text(0); });
  return std::set<std::string>(paths.begin(), paths.end());
}

class IndexerFixture {
 public:
  // The catalog lives in dir/data, the files to index in dir/tree.
  IndexerFixture(std::shared_ptr<ImageEncoder> encoder = nullptr)
      : catalog(std::make_shared<Catalog>(dir / "data" / "catalog.sqlite")),
        index(std::make_shared<SearchIndex>()),
        indexer(Indexer::create(catalog, index, std::move(encoder))),
        tree(VolumeInfo::resolvedPath(dir / "tree")) {
    fs::create_directories(tree);
    indexer->setWorkers(2);
  }
  ~IndexerFixture() {
    if (indexer) waitIdle();
  }

  // Waits until every scan and drain queued so far has ended.
  void waitIdle() { test::waitIdle(*indexer); }
  void scan(const fs::path& root) {
    indexer->scan(root);
    waitIdle();
  }
  void scan() { scan(tree); }
  void ingest(const std::vector<fs::path>& files) {
    indexer->ingest(files);
    waitIdle();
  }

  VolumeInfo volume() const { return *VolumeInfo::forPath(tree); }
  std::string rel(const fs::path& file) const { return volume().relativePath(file); }

  // Every row by its path relative to the tree.
  std::map<std::string, StoredItem> items() {
    std::map<std::string, StoredItem> rows;
    std::string prefix = rel(tree) + "/";
    auto found = CatalogTestAccess::query(
        *catalog,
        "SELECT rel_path, id, kind, chash, ocr, device, source, gps, mtime, duration, gone_at IS NOT NULL FROM items",
        {}, [](const Catalog::Row& r) {
          return std::make_pair(r.text(0), StoredItem{r.integer(1), r.text(2), r.text(3), r.text(4), r.text(5),
                                                      r.text(6), r.text(7), r.real(8), r.real(9), r.flag(10)});
        });
    for (auto& [path, row] : found) rows[path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path] = row;
    return rows;
  }
  std::optional<StoredItem> item(const std::string& path) {
    auto rows = items();
    auto it = rows.find(path);
    if (it == rows.end()) return std::nullopt;
    return it->second;
  }
  std::set<std::string> livePaths() {
    std::set<std::string> paths;
    for (const auto& [path, row] : items()) {
      if (!row.gone) paths.insert(path);
    }
    return paths;
  }
  // Names in the thumbs folder.
  std::set<std::string> thumbs() const {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(catalog->thumbsDir(), ec), end; !ec && it != end; it.increment(ec))
      names.insert(it->path().filename().string());
    return names;
  }
  std::set<std::string> thumbsOf(int64_t id) const {
    std::set<std::string> names;
    std::string lead = std::to_string(id) + ".";
    for (const auto& name : thumbs()) {
      if (name.rfind(lead, 0) == 0) names.insert(name);
    }
    return names;
  }
  // The vector-index rows there should be: every frame of the live items.
  int64_t liveFrames() {
    return CatalogTestAccess::query(*catalog,
                                    "SELECT COUNT(*) FROM frames JOIN items ON items.id = frames.item_id "
                                    "WHERE items.gone_at IS NULL",
                                    {}, [](const Catalog::Row& r) { return r.integer(0); })
        .at(0);
  }

  TempDir dir;
  std::shared_ptr<Catalog> catalog;
  std::shared_ptr<SearchIndex> index;
  std::shared_ptr<Indexer> indexer;
  const fs::path tree;
};

// A small picture made by ImageMagick: `source` such as "xc:red" or "gradient:red-blue".
inline void writePicture(const fs::path& file, const std::string& source, const std::string& size = "64x48",
                         const std::vector<std::string>& extra = {}) {
  fs::create_directories(file.parent_path());
  std::vector<std::string> argv = {kConvert, "-size", size, source};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file.string());
  mustRun(argv);
}

// `count` photos stem0.jpg … in the folder, no two of them copies of each
// other; the first `width` wide, each next one 8 pixels wider.
inline void writeDistinctPhotos(const fs::path& folder, const std::string& stem, int count, int width = 640) {
  static const char* const colours[] = {"red",  "blue",  "green", "yellow", "white", "black", "orange", "purple",
                                        "pink", "brown", "grey",  "cyan",   "navy",  "olive", "teal",   "maroon"};
  for (int i = 0; i < count; ++i) {
    std::string source = std::string("gradient:") + colours[i % 16] + "-" + colours[(i * 7 + 3) % 16];
    writePicture(folder / (stem + std::to_string(i) + ".jpg"), source,
                 std::to_string(width + 8 * i) + "x" + std::to_string(width * 3 / 4));
  }
}

}  // namespace test
}  // namespace quorvin

// Results and their files, listings by ids and by filters, and similar items
// by picture and by item, on a real catalog with designed frame embeddings.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "search/Engine.h"
#include "support/SearchFixture.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using Kind = Catalog::Kind;
using test::axisEmbedding;
using test::pathsOf;
using test::withSimilarity;
using Strings = std::vector<std::string>;

// Adds nothing to the catalog by itself; each test fills its own. The one helper turns loose
// arguments into the engine's filter structure, so tests name only what they vary.
class EngineResults : public test::SearchFixture {
 protected:
  // The filters follow the order and `only`, so a call that wants just a late one, such as the
  // volume, must pass nullopt for those before it. A nullopt in `only` means no restriction, which
  // differs from an empty set.
  std::vector<Engine::Result> browse(const std::optional<Kind>& kind, int64_t limit, Catalog::Order order,
                                     const std::optional<std::unordered_set<int64_t>>& only = std::nullopt,
                                     const std::optional<Look>& look = std::nullopt,
                                     const std::optional<double>& from = std::nullopt,
                                     const std::optional<std::string>& volume = std::nullopt) {
    return engine().browse({.kind = kind, .from = from, .volume = volume, .look = look}, limit, order, only);
  }
};

// Results are built by hand here, so only the accessors are under test. Reachability depends on
// the mount path of the volume: without a volume, or with a volume that has no mount path, there
// is no file to give.
TEST_F(EngineResults, AResultKnowsWhetherItsFileCanBeReachedAndWhere) {
  struct Case {
    std::optional<Catalog::Volume> volume;
    std::string relativePath;
    bool online;
    std::optional<fs::path> file;
  };
  // The relative path starts with a slash. Joining it to "/mnt/v" with the path operator alone
  // would drop the mount, since an absolute right side replaces the left. The third case therefore
  // wants "/mnt/v/photos/a.jpg", and the root volume wants "/home/u/a.jpg" with a single slash.
  const Case cases[] = {
      {std::nullopt, "/a.jpg", false, std::nullopt},
      {Catalog::Volume{"v", "V", std::nullopt, 0, 3}, "/a.jpg", false, std::nullopt},
      {Catalog::Volume{"v", "V", "/mnt/v", 0, 3}, "/photos/a.jpg", true, fs::path("/mnt/v/photos/a.jpg")},
      {Catalog::Volume{"root", "/", "/", 0, 3}, "/home/u/a.jpg", true, fs::path("/home/u/a.jpg")},
  };
  for (const auto& c : cases) {
    Engine::Result r;
    r.item.id = 42;
    r.item.relativePath = c.relativePath;
    r.volume = c.volume;
    EXPECT_EQ(r.id(), 42);
    EXPECT_EQ(r.isOnline(), c.online) << c.relativePath;
    EXPECT_EQ(r.filePath(), c.file) << c.relativePath;
  }
}

// Equal values must hash equal for any hashed container to work, and the second half asks for
// different hashes for these four variants too, which is more than the language demands of a hash.
TEST_F(EngineResults, EqualResultsHashAlikeAndAnyFieldMakesThemDiffer) {
  Engine::Result a;
  a.item.id = 7;
  a.score = 0.5f;
  a.z = 0.0f;
  a.ts = 0.0;
  Engine::Result b = a;
  // Negative and positive zero compare equal but differ in their bits, so a hash taken over the
  // raw bytes would break the rule that equal results hash alike.
  b.ts = -0.0;
  b.z = -0.0f;
  std::hash<Engine::Result> hash;
  EXPECT_EQ(a, b);
  EXPECT_EQ(hash(a), hash(b));

  // Each variant changes one field of `a`, so a field left out of the comparison or of the hash
  // shows up by itself.
  Engine::Result otherScore = a;
  otherScore.score = 0.6f;
  Engine::Result noScore = a;
  noScore.score.reset();
  Engine::Result moreCopies = a;
  moreCopies.copies = 2;
  Engine::Result withVolume = a;
  withVolume.volume = volumeOne();
  for (const auto& other : {otherScore, noScore, moreCopies, withVolume}) {
    EXPECT_NE(a, other);
    EXPECT_NE(hash(a), hash(other));
  }
}

TEST_F(EngineResults, ResultsForIdsKeepTheirOrderAndRepeatsAndSkipTrashedOrUnknownItems) {
  int64_t video =
      add({.path = "/v.mp4", .kind = Kind::video, .frames = {axisEmbedding(1), axisEmbedding(2)}, .start = 3.5});
  int64_t trashed = add({.path = "/t.jpg", .frames = {axisEmbedding(3)}, .gone = true});
  // This volume goes straight into the store instead of through the fixture's own volumes, so the
  // photo on it must come back with no volume and still be listed.
  catalog().trash().upsertVolume("v9", "Not cached", "/mnt/v9");
  int64_t photo = add({.path = "/p.jpg", .frames = {axisEmbedding(4)}, .volume = "v9"});
  int64_t bare = add({.path = "/bare.mp4", .kind = Kind::video});

  // Six ids go in and four results come out: the trashed item and the id 999'999, which no item
  // has, are skipped without leaving a gap, and the repeated video stays at both its places.
  auto list = engine().results({video, trashed, photo, 999'999, video, bare});
  EXPECT_EQ(pathsOf(list), (Strings{"/v.mp4", "/p.jpg", "/v.mp4", "/bare.mp4"}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ts, 3.5);  // the earliest frame
  // Photos carry -1 as their time even when they have a frame, which keeps them apart from a video
  // at second 0.
  EXPECT_EQ(list[1].ts, -1);
  EXPECT_EQ(list[3].ts, 0);  // a video without frames
  EXPECT_EQ(list[0].volume, volumeOne());
  EXPECT_EQ(list[1].volume, std::nullopt);  // a volume the cache does not know
  // Nothing is ranked here, so score and z stay unset. The video listed twice still counts one
  // copy in each entry, as repeats of an id are not copies.
  for (const auto& r : list) {
    EXPECT_FALSE(r.score || r.z || r.byName || r.byPerson);
    EXPECT_EQ(r.copies, 1);
  }
  EXPECT_TRUE(engine().results({}).empty());
}

TEST_F(EngineResults, BrowseListsPhotosAndVideosInTheOrderWithinOnlyAndTheFilters) {
  int64_t a = add({.path = "/a.jpg", .frames = {axisEmbedding(1)}, .mtime = 1'000});
  int64_t b = add({.path = "/b.mp4", .kind = Kind::video, .frames = {axisEmbedding(2)}, .mtime = 3'000});
  int64_t c = add({.path = "/c.jpg", .frames = {axisEmbedding(3)}, .volume = "v2", .mtime = 2'000});
  // The document is the newest file of all, so it would head the first list below if a browse
  // without a kind included other files.
  catalog().items().upsertOthers("v1", {{"/doc.pdf", 4'000, 10}});

  EXPECT_EQ(pathsOf(browse(std::nullopt, 10, Catalog::Order::new_)), (Strings{"/b.mp4", "/c.jpg", "/a.jpg"}));
  EXPECT_EQ(pathsOf(browse(std::nullopt, 2, Catalog::Order::old)), (Strings{"/a.jpg", "/c.jpg"}));
  EXPECT_EQ(pathsOf(browse(Kind::other, 10, Catalog::Order::new_)), (Strings{"/doc.pdf"}));
  EXPECT_EQ(pathsOf(browse(Kind::photo, 10, Catalog::Order::name)), (Strings{"/a.jpg", "/c.jpg"}));
  // An empty set allows no item, while nullopt allows every item. Mixing up the two would turn a
  // filter that matched nothing into a full listing.
  EXPECT_TRUE(browse(std::nullopt, 10, Catalog::Order::new_, std::unordered_set<int64_t>{}).empty());
  EXPECT_EQ(pathsOf(browse(std::nullopt, 10, Catalog::Order::new_, std::unordered_set<int64_t>{a, c})),
            (Strings{"/c.jpg", "/a.jpg"}));
  // `only` and the window filters together.
  EXPECT_EQ(pathsOf(browse(std::nullopt, 10, Catalog::Order::new_, std::unordered_set<int64_t>{a, b, c}, std::nullopt,
                           1'500.0)),
            (Strings{"/b.mp4", "/c.jpg"}));
  EXPECT_EQ(pathsOf(browse(std::nullopt, 10, Catalog::Order::new_, std::nullopt, std::nullopt, std::nullopt, "v2")),
            (Strings{"/c.jpg"}));
  auto listed = browse(Kind::video, 10, Catalog::Order::new_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ts, 0);
}

TEST_F(EngineResults, BrowseByLookListsOnlyItemsOfThatLook) {
  TextEncoder& text = EngineTestAccess::textEncoder(engine());
  // The frame is the embedding of a phrase rather than of a picture, which puts each item clearly
  // on one side of the look decision.
  add({.path = "/logo.jpg", .frames = {text.embed("a logo", false)}});
  add({.path = "/beach.jpg", .frames = {text.embed("a landscape photograph", false)}});
  EXPECT_EQ(pathsOf(browse(std::nullopt, 10, Catalog::Order::new_, std::nullopt, Look::asset)), (Strings{"/logo.jpg"}));
  EXPECT_EQ(pathsOf(browse(std::nullopt, 10, Catalog::Order::new_, std::nullopt, Look::real)), (Strings{"/beach.jpg"}));
}

// An item B and, by falling similarity to it: a copy of B, three copies of
// one other file, two items without a real hash of each kind, and a video.
class SimilarItems : public EngineResults {
 protected:
  void SetUp() override {
    const auto base = axisEmbedding(10);
    b = add({.path = "/b.jpg", .frames = {base}, .chash = "hb"});
    add({.path = "/b-copy.jpg", .frames = {withSimilarity(base, 0.99, 12)}, .chash = "hb"});
    // x2 is added before x1 although it is less similar, so the order of insertion cannot pass for
    // the order of rank.
    add({.path = "/x2.jpg", .frames = {withSimilarity(base, 0.95, 13)}, .chash = "hx"});
    add({.path = "/x1.jpg", .frames = {withSimilarity(base, 0.97, 14)}, .chash = "hx"});
    add({.path = "/e1.jpg", .frames = {withSimilarity(base, 0.93, 15)}, .chash = ""});
    add({.path = "/e2.jpg", .frames = {withSimilarity(base, 0.92, 16)}, .chash = ""});
    add({.path = "/f1.jpg", .frames = {withSimilarity(base, 0.91, 17)}, .chash = "-"});
    add({.path = "/f2.jpg", .frames = {withSimilarity(base, 0.90, 18)}, .chash = "-"});
    add({.path = "/x3.jpg", .frames = {withSimilarity(base, 0.89, 19)}, .chash = "hx"});
    // Only the second frame resembles the base, so the video has to be ranked by its best frame
    // and must report that frame's time.
    add({.path = "/v.mp4",
         .kind = Kind::video,
         .frames = {axisEmbedding(20), withSimilarity(base, 0.5, 21)},
         .chash = "hv"});
    // At 0.98 this would lead the list if trashed items were not left out.
    add({.path = "/trashed.jpg", .frames = {withSimilarity(base, 0.98, 22)}, .gone = true});
    bare = add({.path = "/bare.jpg"});
  }
  int64_t b = 0;
  int64_t bare = 0;
};

// By similarity the list starts b-copy 0.99, x1 0.97, x2 0.95, e1 0.93. The copy of the item goes,
// and x2 and x3 fold into x1, giving it three copies at the first place. Items with "" or "-" as
// hash stay separate, since those values do not identify content.
TEST_F(SimilarItems, LeaveOutTheItemAndItsCopiesAndFoldOtherCopiesAtTheBestPlace) {
  auto list = engine().similar(b, std::nullopt, 10);
  EXPECT_EQ(pathsOf(list), (Strings{"/x1.jpg", "/e1.jpg", "/e2.jpg", "/f1.jpg", "/f2.jpg", "/v.mp4"}));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].copies, 3);
  EXPECT_NEAR(*list[0].score, 0.97f, 1e-4);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].copies, 1) << list[i].item.relativePath;
  EXPECT_EQ(list.back().ts, 2);  // the video's best frame
  EXPECT_EQ(list[0].ts, -1);
  EXPECT_FALSE(list[0].byName || list[0].byPerson);
  EXPECT_EQ(list[0].volume, volumeOne());
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(*list[i - 1].z, *list[i].z);
}

TEST_F(SimilarItems, KindLimitAndItemsWithoutFrames) {
  EXPECT_EQ(pathsOf(engine().similar(b, Kind::video, 10)), (Strings{"/v.mp4"}));
  // x2 ranks between the two expected items but is folded, so it must not use up one of the two
  // places.
  EXPECT_EQ(pathsOf(engine().similar(b, std::nullopt, 2)), (Strings{"/x1.jpg", "/e1.jpg"}));
  EXPECT_TRUE(engine().similar(bare, std::nullopt, 10).empty());
  EXPECT_TRUE(engine().similar(999'999, std::nullopt, 10).empty());
  // Limits are clamped before they are multiplied.
  EXPECT_TRUE(engine().similar(b, std::nullopt, 0).empty());
  EXPECT_TRUE(engine().similar(b, std::nullopt, -5).empty());
  // The largest limit would overflow if it were multiplied first, which is undefined for signed
  // numbers. It must give the same six items as a limit of 10.
  EXPECT_EQ(engine().similar(b, std::nullopt, std::numeric_limits<int64_t>::max()).size(), 6u);
  EXPECT_EQ(engine().similar(b, std::nullopt, std::numeric_limits<int64_t>::min()).size(), 0u);
}

TEST_F(EngineResults, SimilarToAPictureRanksItsOwnEmbeddingFirstAndLeavesOutTheExcludedFile) {
  Image picture(64, 48);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      uint8_t* p = picture.pixel(x, y);
      // With x up to 63 and y up to 47 the values end at 252 and 235, so neither channel wraps
      // around and the picture is a smooth gradient.
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 5);
      p[2] = 90;
    }
  }
  // The same preparation and encoder as the search is expected to use, so the stored frame and the
  // query picture meet at a score of 1.
  const auto embedding = EngineTestAccess::imageEncoder(engine()).embed(prepareImage(picture));
  int64_t same = add({.path = "/same.jpg", .frames = {embedding}, .chash = "hs"});
  add({.path = "/same-copy.jpg", .frames = {withSimilarity(embedding, 0.9, 1)}, .chash = "hs"});
  add({.path = "/near.jpg", .frames = {withSimilarity(embedding, 0.8, 2)}, .chash = "hn"});

  auto list = engine().similar(picture, std::nullopt, 5, std::nullopt);
  EXPECT_EQ(pathsOf(list), (Strings{"/same.jpg", "/near.jpg"}));
  ASSERT_FALSE(list.empty());
  EXPECT_NEAR(*list[0].score, 1.0f, 1e-4);
  EXPECT_EQ(list[0].copies, 2);
  // Excluding an item also excludes its copies: the copy at 0.9 would otherwise come before the
  // one at 0.8.
  EXPECT_EQ(pathsOf(engine().similar(picture, std::nullopt, 5, same)), (Strings{"/near.jpg"}));
  // A picture without pixels is an error for the caller to handle, not an empty list.
  EXPECT_THROW(engine().similar(Image(), std::nullopt, 5, std::nullopt), PreprocessError);
}

}  // namespace
}  // namespace quorvin

// Thumbnails and preview frames written, copied and removed in a real
// catalog's thumbs folder, from pictures made by ImageMagick.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "catalog/Catalog.h"
#include "indexer/Indexer.h"
#include "platform/ImageDecoder.h"
#include "platform/JPEGWriter.h"
#include "support/IndexerAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace {

namespace fs = std::filesystem;
using Access = IndexerTestAccess;

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<Catalog> catalog = std::make_shared<Catalog>(dir / "data" / "catalog.sqlite");
  std::shared_ptr<Indexer> indexer = Indexer::create(catalog, nullptr, nullptr);
  fs::path thumbs = catalog->thumbsDir();

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(thumbs)) names.insert(entry.path().filename().string());
    return names;
  }
  ImageSize sizeOf(const std::string& name) const {
    auto size = imageSize(thumbs / name);
    EXPECT_TRUE(size.has_value()) << name;
    return size.value_or(ImageSize{});
  }
};

Image picture(int width, int height) {
  Image image(width, height);
  for (size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<uint8_t>(i * 7);
  return image;
}

TEST(IndexerThumbnails, SpreadsPicksEvenly) {
  std::vector<int> eight = {0, 1, 2, 3, 4, 5, 6, 7}, five = {0, 1, 2, 3, 4}, ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(indexer_steps::spread(eight, 4), (std::vector<int>{1, 3, 5, 7}));
  EXPECT_EQ(indexer_steps::spread(five, 4), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(indexer_steps::spread(ten, 4), (std::vector<int>{1, 3, 6, 8}));
  EXPECT_EQ(indexer_steps::spread(eight, 1), (std::vector<int>{4}));
  for (int count : {0, -1, 5, 8, 9}) EXPECT_EQ(indexer_steps::spread(five, count), five) << count;
  EXPECT_EQ(indexer_steps::spread(std::vector<int>{0, 1, 2}, 4).size(), 3u);
  EXPECT_EQ(indexer_steps::spread(std::vector<int>{0, 1, 2, 3}, 4).size(), 4u);
  EXPECT_TRUE(indexer_steps::spread(std::vector<int>{}, 4).empty());
}

TEST(IndexerThumbnails, DownscalesProportionally) {
  struct Case {
    int w, h, side, outW, outH;
  } cases[] = {
      {4000, 3000, 256, 256, 192}, {241, 100, 240, 240, 100}, {1000, 1, 240, 240, 1},
      {3000, 4000, 256, 192, 256}, {100, 50, 200, 200, 100},  {333, 333, 100, 100, 100},
  };
  for (const auto& c : cases) {
    auto out = downscale(picture(c.w, c.h), c.side);
    ASSERT_TRUE(out.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(out->width, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(out->height, c.outH) << c.w << "x" << c.h;
    EXPECT_EQ(out->rgb.size(), static_cast<size_t>(c.outW) * c.outH * 3);
  }
  EXPECT_FALSE(downscale(Image(), 256).has_value());
  EXPECT_FALSE(downscale(picture(10, 10), 0).has_value());
}

TEST(IndexerThumbnails, ThumbnailsAreBoundedAndNeverEnlarged) {
  Fixture f;
  EXPECT_EQ(f.indexer->thumbnailPath(42), f.thumbs / "42.jpg");
  EXPECT_FALSE(fs::exists(f.indexer->thumbnailPath(42)));

  // From the file: a camera-sized JPEG and a small PNG.
  test::mustRun({test::kConvert, "-size", "4000x3000", "gradient:red-blue", (f.dir / "big.jpg").string()});
  test::mustRun({test::kConvert, "-size", "100x80", "xc:green", (f.dir / "small.png").string()});
  Access::writeThumbnail(*f.indexer, 1, f.dir / "big.jpg");
  Access::writeThumbnail(*f.indexer, 2, f.dir / "small.png");
  Access::writeThumbnail(*f.indexer, 3, f.dir / "missing.jpg");
  test::writeFile(f.dir / "junk.jpg", "not a picture");
  Access::writeThumbnail(*f.indexer, 4, f.dir / "junk.jpg");
  EXPECT_EQ(f.sizeOf("1.jpg").width, 256);
  EXPECT_EQ(f.sizeOf("1.jpg").height, 192);
  EXPECT_EQ(f.sizeOf("2.jpg").width, 100);
  EXPECT_EQ(f.sizeOf("2.jpg").height, 80);

  // From a picture in hand, with the remote side of 512.
  Access::writeThumbnail(*f.indexer, 5, picture(1000, 800), Indexer::kRemoteThumbSide);
  Access::writeThumbnail(*f.indexer, 6, picture(513, 100), Indexer::kRemoteThumbSide);
  Access::writeThumbnail(*f.indexer, 7, picture(512, 100), Indexer::kRemoteThumbSide);
  Access::writeThumbnail(*f.indexer, 8, Image(), Indexer::kRemoteThumbSide);
  EXPECT_EQ(f.sizeOf("5.jpg").width, 512);
  EXPECT_EQ(f.sizeOf("5.jpg").height, 410);
  EXPECT_EQ(f.sizeOf("6.jpg").width, 512);
  EXPECT_EQ(f.sizeOf("7.jpg").width, 512);
  // Only whole files: no temporary file is left beside them.
  EXPECT_EQ(f.files(), (std::set<std::string>{"1.jpg", "2.jpg", "5.jpg", "6.jpg", "7.jpg"}));
  auto decoded = decodeImage(f.thumbs / "1.jpg", 0);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_GT(decoded->pixel(128, 1)[0], 200);  // red on top, blue below
  EXPECT_GT(decoded->pixel(128, 190)[2], 200);
}

TEST(IndexerThumbnails, SideAndQualityComeFromTheEnvironment) {
  test::TempDir pictures;
  Image source = picture(800, 600);
  std::map<std::string, uintmax_t> bytes;
  for (const char* quality : {"0.2", "0.95"}) {
    ::setenv("QUORVIN_THUMB_SIDE", "320", 1);
    ::setenv("QUORVIN_THUMB_Q", quality, 1);
    Fixture f;
    ::unsetenv("QUORVIN_THUMB_SIDE");
    ::unsetenv("QUORVIN_THUMB_Q");
    ASSERT_EQ(Access::thumbSide(*f.indexer), 320);
    Access::writeThumbnail(*f.indexer, 1, source, Access::thumbSide(*f.indexer));
    EXPECT_EQ(f.sizeOf("1.jpg").width, 320);
    EXPECT_EQ(f.sizeOf("1.jpg").height, 240);
    bytes[quality] = fs::file_size(f.thumbs / "1.jpg");
  }
  EXPECT_LT(bytes["0.2"], bytes["0.95"]);
}

TEST(IndexerThumbnails, SettingsAtTheirLimitsStillMakeJPEGs) {
  test::TempDir pictures;
  const std::vector<uint8_t> jpeg = encodeJPEG(picture(800, 600), 90);
  test::writeFile(pictures / "photo.jpg", std::string(jpeg.begin(), jpeg.end()));
  struct Case {
    const char* side;
    const char* quality;
    int width, height;
  };
  for (const Case& c : {Case{"1", "0", 1, 1}, Case{"5000", "1", 800, 600}, Case{"9000000000", "0.5", 800, 600}}) {
    SCOPED_TRACE(std::string(c.side) + " " + c.quality);
    ::setenv("QUORVIN_THUMB_SIDE", c.side, 1);
    ::setenv("QUORVIN_THUMB_Q", c.quality, 1);
    Fixture f;
    ::unsetenv("QUORVIN_THUMB_SIDE");
    ::unsetenv("QUORVIN_THUMB_Q");
    // From a picture in memory and from a file decoded to the side.
    Access::writeThumbnail(*f.indexer, 1, picture(800, 600), Access::thumbSide(*f.indexer));
    Access::writeThumbnail(*f.indexer, 2, pictures / "photo.jpg");
    for (const char* name : {"1.jpg", "2.jpg"}) {
      EXPECT_EQ(f.sizeOf(name).width, c.width) << name;
      EXPECT_EQ(f.sizeOf(name).height, c.height) << name;
    }
  }
}

TEST(IndexerThumbnails, PreviewFramesAreNamedByTenthsOfASecond) {
  Fixture f;
  Access::writePreviewFrame(*f.indexer, picture(241, 100), 7, 12.34);
  EXPECT_EQ(f.sizeOf("7.123.jpg").width, 240);
  EXPECT_EQ(f.sizeOf("7.123.jpg").height, 100);
  // 12.36 s names the same file; the later write replaces the earlier.
  Access::writePreviewFrame(*f.indexer, picture(240, 100), 7, 12.36);
  EXPECT_EQ(f.sizeOf("7.123.jpg").width, 240);
  Access::writePreviewFrame(*f.indexer, picture(120, 90), 7, 0.05);
  EXPECT_EQ(f.sizeOf("7.0.jpg").width, 120);
  Access::writePreviewFrame(*f.indexer, picture(1000, 1), 7, 3.0);
  EXPECT_EQ(f.sizeOf("7.30.jpg").height, 1);
  Access::writePreviewFrame(*f.indexer, picture(50, 50), 7, std::nan(""));
  EXPECT_EQ(f.files(), (std::set<std::string>{"7.123.jpg", "7.0.jpg", "7.30.jpg"}));
}

TEST(IndexerThumbnails, RemovesByIdPrefixOnly) {
  Fixture f;
  for (const char* name : {"12.jpg", "12.5.jpg", "12.123.jpg", "123.jpg", "123.5.jpg", "120.jpg", "face-12.jpg",
                           "012.jpg", "7.jpg", "7.4.jpg", "8.jpg", "-3.jpg", "-3.10.jpg", "12"}) {
    test::writeFile(f.thumbs / name, "x");
  }
  f.indexer->removeThumbnails({12, 7, -3, 99});
  EXPECT_EQ(f.files(),
            (std::set<std::string>{"123.jpg", "123.5.jpg", "120.jpg", "face-12.jpg", "012.jpg", "8.jpg", "12"}));
  f.indexer->removeThumbnails({});
  EXPECT_EQ(f.files().size(), 7u);
}

TEST(IndexerThumbnails, CopiesThumbnailAndPreviewsWithoutOverwriting) {
  Fixture f;
  test::writeFile(f.thumbs / "12.jpg", "thumb12");
  test::writeFile(f.thumbs / "12.5.jpg", "frame5");
  test::writeFile(f.thumbs / "12.35.jpg", "frame35");
  test::writeFile(f.thumbs / "123.5.jpg", "other item");
  test::writeFile(f.thumbs / "40.35.jpg", "already there");
  Access::copyPreviewFrames(*f.indexer, 12, 40);
  EXPECT_EQ(test::readFile(f.thumbs / "40.5.jpg"), "frame5");
  EXPECT_EQ(test::readFile(f.thumbs / "40.35.jpg"), "already there");
  EXPECT_FALSE(fs::exists(f.thumbs / "40.jpg"));
  EXPECT_FALSE(fs::exists(f.thumbs / "403.5.jpg"));

  Access::copyThumbnail(*f.indexer, 12, 40);
  EXPECT_EQ(test::readFile(f.thumbs / "40.jpg"), "thumb12");
  test::writeFile(f.thumbs / "41.jpg", "mine");
  Access::copyThumbnail(*f.indexer, 12, 41);
  EXPECT_EQ(test::readFile(f.thumbs / "41.jpg"), "mine");
  Access::copyThumbnail(*f.indexer, 77, 42);  // no source: nothing
  EXPECT_FALSE(fs::exists(f.thumbs / "42.jpg"));
}

TEST(IndexerThumbnails, AMissingFolderIsNoError) {
  Fixture f;
  fs::remove_all(f.thumbs);
  test::writeFile(f.thumbs, "a file where the folder was");
  Access::writeThumbnail(*f.indexer, 1, picture(300, 200), 256);
  Access::writePreviewFrame(*f.indexer, picture(300, 200), 1, 1.0);
  Access::copyPreviewFrames(*f.indexer, 1, 2);
  Access::copyThumbnail(*f.indexer, 1, 2);
  f.indexer->removeThumbnails({1});
  EXPECT_EQ(test::readFile(f.thumbs), "a file where the folder was");
}

}  // namespace
}  // namespace quorvin

// Image preparation on pictures made in memory and by ImageMagick, the
// extension sets and the image listing of a folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analysis/MediaPreprocess.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using test::kConvert;
using test::mustRun;

constexpr size_t kPlane = static_cast<size_t>(clipSide) * clipSide;

float at(const PreparedImage& p, int channel, int x, int y) {
  return p.chw[channel * kPlane + static_cast<size_t>(y) * clipSide + x];
}

// Mean of one plane over a rectangle of the square.
double planeMean(const PreparedImage& p, int channel, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += at(p, channel, x, y);
  return sum / ((x1 - x0) * (y1 - y0));
}

Image filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image im(w, h);
  for (size_t i = 0; i < im.rgb.size(); i += 3) {
    im.rgb[i] = r;
    im.rgb[i + 1] = g;
    im.rgb[i + 2] = b;
  }
  return im;
}

TEST(PrepareImage, PlainColoursGiveExactPlanes) {
  test::TempDir dir;
  struct Case {
    const char* colour;
    uint8_t r, g, b;
  };
  for (Case c : {Case{"black", 0, 0, 0}, Case{"white", 255, 255, 255}, Case{"red", 255, 0, 0}}) {
    SCOPED_TRACE(c.colour);
    fs::path file = dir / (std::string(c.colour) + ".png");
    mustRun({kConvert, "-size", "640x480", std::string("xc:") + c.colour, file.string()});
    // In memory at sizes above, at and below the square, and from a file.
    for (const PreparedImage& p :
         {prepareImage(filled(300, 200, c.r, c.g, c.b)), prepareImage(filled(clipSide, clipSide, c.r, c.g, c.b)),
          prepareImage(filled(7, 3, c.r, c.g, c.b)), prepareImage(file)}) {
      ASSERT_EQ(p.chw.size(), 3 * kPlane);
      ASSERT_EQ(p.pixelBuffer.width, clipSide);
      ASSERT_EQ(p.pixelBuffer.height, clipSide);
      const float want[3] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f};
      for (int ch = 0; ch < 3; ++ch) {
        size_t wrong = 0;
        for (size_t i = 0; i < kPlane; ++i) wrong += p.chw[ch * kPlane + i] != want[ch];
        EXPECT_EQ(wrong, 0u) << "plane " << ch;
      }
    }
  }
}

TEST(PrepareImage, PlanesFollowThePixelsRowByRow) {
  // Each pixel's channels differ, so a swapped plane, row or column shows.
  Image im(clipSide, clipSide);
  for (int y = 0; y < clipSide; ++y)
    for (int x = 0; x < clipSide; ++x) {
      uint8_t* p = im.pixel(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
    }
  PreparedImage p = prepareImage(im);
  for (auto [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {17, 200}, {255, 255}}) {
    EXPECT_EQ(at(p, 0, x, y), x / 255.0f);
    EXPECT_EQ(at(p, 1, x, y), y / 255.0f);
    EXPECT_EQ(at(p, 2, x, y), ((x * 7 + y * 3) & 0xFF) / 255.0f);
  }
  EXPECT_EQ(p.pixelBuffer.rgb, im.rgb);
}

TEST(PrepareImage, WidePictureIsStretchedNotCropped) {
  test::TempDir dir;
  // 4000 × 1000: four upright stripes of 1000 pixels, red, lime, blue, white.
  fs::path file = dir / "wide.png";
  mustRun({kConvert, "-size", "1000x1000", "xc:red", "xc:lime", "xc:blue", "xc:white", "+append", file.string()});
  PreparedImage p = prepareImage(file);
  // Each stripe fills a quarter of the square's width over its whole height.
  for (auto [y0, y1] : {std::pair{2, 20}, {118, 138}, {236, 254}}) {
    EXPECT_GT(planeMean(p, 0, 8, y0, 56, y1), 0.99);  // red
    EXPECT_LT(planeMean(p, 1, 8, y0, 56, y1), 0.01);
    EXPECT_GT(planeMean(p, 1, 72, y0, 120, y1), 0.99);  // lime
    EXPECT_LT(planeMean(p, 0, 72, y0, 120, y1), 0.01);
    EXPECT_GT(planeMean(p, 2, 136, y0, 184, y1), 0.99);  // blue
    EXPECT_LT(planeMean(p, 0, 136, y0, 184, y1), 0.01);
    for (int ch = 0; ch < 3; ++ch) EXPECT_GT(planeMean(p, ch, 200, y0, 248, y1), 0.99);  // white
  }
}

TEST(PrepareImage, FilesComeOutUpright) {
  test::TempDir dir;
  // Upright the picture is 400 × 200, red on the left and blue on the right.
  auto halves = [&](const std::string& name, std::vector<std::string> extra = {}) {
    test::writeRedBlueHalves(dir / name, extra);
    return dir / name;
  };
  // Stored turned a quarter left, with the tag that says "turn right to view".
  fs::path rotated = halves("rotated.jpg", {"-rotate", "-90"});
  mustRun({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", rotated.string()});
  for (const fs::path& file : {rotated, halves("plain.heic"), halves("plain.webp"), halves("plain.tiff")}) {
    SCOPED_TRACE(file.filename().string());
    PreparedImage p = prepareImage(file);
    EXPECT_GT(planeMean(p, 0, 10, 10, 110, 246), 0.9);
    EXPECT_LT(planeMean(p, 2, 10, 10, 110, 246), 0.1);
    EXPECT_GT(planeMean(p, 2, 146, 10, 246, 246), 0.9);
    EXPECT_LT(planeMean(p, 0, 146, 10, 246, 246), 0.1);
  }
}

TEST(PrepareImage, RefusesWhatIsNoPicture) {
  test::TempDir dir;
  test::writeFile(dir / "notes.jpg", "just some words");
  test::writeFile(dir / "empty.png", "");
  for (const fs::path& file : {dir / "notes.jpg", dir / "empty.png", dir / "missing.jpg", dir.path()}) {
    SCOPED_TRACE(file.string());
    try {
      prepareImage(file);
      ADD_FAILURE() << "no error";
    } catch (const PreprocessError& e) {
      EXPECT_EQ(e.kind(), PreprocessError::Kind::unreadable);
      EXPECT_EQ(e.file(), file);
    }
  }
  // A picture without pixels, or whose pixels do not match its size.
  Image broken(10, 10);
  broken.rgb.resize(20);
  for (const Image& image : {Image(), Image(0, 5), broken}) {
    try {
      prepareImage(image);
      ADD_FAILURE() << "no error";
    } catch (const PreprocessError& e) {
      EXPECT_EQ(e.kind(), PreprocessError::Kind::context);
    }
  }
}

TEST(MediaExtensions, HoldTheLowerCaseSets) {
  EXPECT_EQ(imageExtensions(), (std::unordered_set<std::string>{"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff",
                                                                "webp", "dng", "cr2", "cr3", "arw", "nef", "raf"}));
  EXPECT_EQ(videoExtensions(), (std::unordered_set<std::string>{"mp4", "mov", "m4v", "mkv", "avi", "mxf", "webm"}));
  EXPECT_FALSE(imageExtensions().contains("JPG"));
}

TEST(CollectImages, ListsImagesBelowAFolderSortedByPath) {
  test::TempDir dir;
  for (const char* name : {"b/one.JPG", "a/two.png", "a/sub/deep.heic", "notes.txt", ".hidden.jpg", ".cache/inside.jpg",
                           "f.jpg", "e\xcc\x81.jpg", "clip.mp4", "noextension"}) {
    test::writeFile(dir / name, "x");
  }
  fs::create_directories(dir / "album.jpg");
  auto relative = [&](const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(dir.path()).string());
    return out;
  };
  // The decomposed "é" sorts as the composed one, after "f".
  EXPECT_THAT(relative(collectImages(dir.path())),
              testing::ElementsAre("a/sub/deep.heic", "a/two.png", "album.jpg", "b/one.JPG", "f.jpg", "e\xcc\x81.jpg"));
  EXPECT_EQ(collectImages(dir.path(), 3).size(), 3u);
  EXPECT_EQ(collectImages(dir.path(), 0).size(), 1u);
  EXPECT_EQ(collectImages(dir.path(), -4).size(), 1u);
  EXPECT_EQ(collectImages(dir.path(), 100).size(), 6u);
  EXPECT_TRUE(collectImages(dir / "missing").empty());
  EXPECT_TRUE(collectImages(dir / "f.jpg").empty());
}

}  // namespace
}  // namespace quorvin

// The frontal face finder on a real portrait and on pictures without a face:
// the face, its landmark regions where the face shows them, the search size,
// the score threshold and one detector per thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "platform/FaceFinder.h"
#include "platform/ImageDecoder.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

Image portrait() {
  auto image = decodeImage(test::facePhoto(), 0);
  if (!image || image->width != 512 || image->height != 512) throw std::runtime_error("unexpected face photo");
  return *image;
}

Image mirrored(const Image& image) {
  Image out(image.width, image.height);
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) std::copy_n(image.pixel(image.width - 1 - x, y), 3, out.pixel(x, y));
  return out;
}

// A point of the box's unit square (origin bottom-left) in picture pixels,
// origin top-left.
FacePoint toPixels(const FaceObservation& face, FacePoint p, const Image& image) {
  return {image.width * (face.box.x + face.box.width * p.x), image.height * (1 - (face.box.y + face.box.height * p.y))};
}

FacePoint centre(const FaceObservation& face, const std::vector<FacePoint>& region, const Image& image) {
  FacePoint sum;
  for (const FacePoint& p : region) {
    FacePoint q = toPixels(face, p, image);
    sum.x += q.x;
    sum.y += q.y;
  }
  return {sum.x / region.size(), sum.y / region.size()};
}

double distance(FacePoint a, FacePoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Where the portrait shows them, read off the picture by eye (pixels, origin
// top-left): her right eye on the viewer's left.
constexpr FacePoint kRightEye{204, 101};
constexpr FacePoint kLeftEye{245, 103};
constexpr FacePoint kMouthLeft{204, 142};
constexpr FacePoint kMouthRight{244, 142};

TEST(FaceFinder, FindsThePortraitsFaceWithItsLandmarksInPlace) {
  const Image image = portrait();
  std::vector<FaceObservation> faces = findFaces(image, 80);
  ASSERT_EQ(faces.size(), 1u);
  const FaceObservation& face = faces[0];
  EXPECT_GE(face.score, kMinFaceScore);
  EXPECT_FALSE(face.captureQuality);

  // The box holds the face: about 90 pixels a side around the eyes and mouth.
  FacePoint topLeft = toPixels(face, {0, 1}, image), bottomRight = toPixels(face, {1, 0}, image);
  EXPECT_NEAR(bottomRight.x - topLeft.x, 90, 20);
  EXPECT_NEAR(bottomRight.y - topLeft.y, 90, 20);
  for (FacePoint p : {kRightEye, kLeftEye, kMouthLeft, kMouthRight}) {
    EXPECT_TRUE(p.x > topLeft.x && p.x < bottomRight.x && p.y > topLeft.y && p.y < bottomRight.y) << p.x << "," << p.y;
  }

  ASSERT_TRUE(face.landmarks);
  const FaceObservation::Landmarks& marks = *face.landmarks;
  EXPECT_EQ(marks.rightEye.size(), 6u);
  EXPECT_EQ(marks.leftEye.size(), 6u);
  EXPECT_EQ(marks.nose.size(), 9u);
  EXPECT_EQ(marks.outerLips.size(), 12u);
  EXPECT_LT(distance(centre(face, marks.rightEye, image), kRightEye), 6);
  EXPECT_LT(distance(centre(face, marks.leftEye, image), kLeftEye), 6);
  // The nose runs from between the eyes to its tip above the mouth.
  FacePoint nose = centre(face, marks.nose, image);
  EXPECT_NEAR(nose.x, (kRightEye.x + kLeftEye.x) / 2, 6);
  EXPECT_GT(nose.y, kRightEye.y + 5);
  EXPECT_LT(nose.y, kMouthLeft.y - 10);
  double leftmost = 1e9, rightmost = -1e9;
  for (const FacePoint& p : marks.outerLips) {
    FacePoint q = toPixels(face, p, image);
    leftmost = std::min(leftmost, q.x);
    rightmost = std::max(rightmost, q.x);
    EXPECT_NEAR(q.y, kMouthLeft.y + 3, 15);  // the smiling mouth spans 130 to 158
  }
  EXPECT_NEAR(leftmost, kMouthLeft.x, 6);
  EXPECT_NEAR(rightmost, kMouthRight.x, 6);

  // Asked only for faces of 160 pixels and more, the search passes this one by.
  EXPECT_THAT(findFaces(image, 160), ::testing::IsEmpty());
}

TEST(FaceFinder, DropsWeakDetections) {
  // Searched for small faces, the mirrored portrait also yields a detection
  // near score 0 on the space suit; only the face is kept.
  std::vector<FaceObservation> faces = findFaces(mirrored(portrait()), 40);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_GE(faces[0].score, kMinFaceScore);
  EXPECT_NEAR(faces[0].box.x + faces[0].box.width / 2, 1 - (204 + 245) / 2.0 / 512, 0.03);
}

TEST(FaceFinder, ReportsNoFaceWhereThereIsNone) {
  test::TempDir dir;
  test::mustRun({test::kConvert, "-seed", "7", "-size", "480x360", "plasma:fractal", (dir / "plasma.png").string()});
  test::mustRun(
      {test::kConvert, "-seed", "3", "-size", "320x240", "xc:", "+noise", "Random", (dir / "noise.png").string()});
  Image grey(300, 200);
  std::fill(grey.rgb.begin(), grey.rgb.end(), 128);
  const std::pair<std::string, Image> cases[] = {
      {"plasma", *decodeImage(dir / "plasma.png", 0)},
      {"noise", *decodeImage(dir / "noise.png", 0)},
      {"portrait lying on its side", rotated(portrait(), 1)},
      {"flat grey", grey},
      {"one pixel", Image(1, 1)},
      {"empty", Image()},
  };
  for (const auto& [name, image] : cases) EXPECT_THAT(findFaces(image, 80), ::testing::IsEmpty()) << name;
}

TEST(FaceFinder, ThreadsFindTheSameFaceAtOnce) {
  const Image image = portrait();
  const std::vector<FaceObservation> alone = findFaces(image, 80);
  ASSERT_EQ(alone.size(), 1u);
  int failures = test::runConcurrently(
      3, 2,
      [&](int, int) {
        std::vector<FaceObservation> faces = findFaces(image, 80);
        return faces.size() == 1 && faces[0].box == alone[0].box && faces[0].score == alone[0].score &&
               faces[0].landmarks->outerLips == alone[0].landmarks->outerLips;
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace quorvin

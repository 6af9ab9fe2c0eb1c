// Face boxes, landmark centres, the five-point similarity transform and the
// aligned crop on synthetic observations, and the whole detector on a real
// portrait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "analysis/Faces.h"
#include "platform/ImageDecoder.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

// The crop's reference points, written out here on their own.
const std::vector<FacePoint> kReference = {
    {38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.7299, 92.2041}};

std::vector<FacePoint> mapped(const std::vector<FacePoint>& points, double scale, FacePoint shift) {
  std::vector<FacePoint> out;
  for (FacePoint p : points) out.push_back({p.x * scale + shift.x, p.y * scale + shift.y});
  return out;
}

// A picture whose colour tells where each pixel lies: red and green grow
// with x and y by `slope` per pixel, blue is a checker of 7-pixel squares.
Image positions(int width, int height, double slope) {
  Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = static_cast<uint8_t>(std::lround((x + 0.5) * slope));
      p[1] = static_cast<uint8_t>(std::lround((y + 0.5) * slope));
      p[2] = ((x / 7 + y / 7) % 2) ? 200 : 40;
    }
  return image;
}

int largestDifference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return 256;
  int most = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) most = std::max(most, std::abs(int(a.rgb[i]) - int(b.rgb[i])));
  return most;
}

// An observation on a width × height picture whose landmark regions centre
// on the given five pixel points (origin top-left), the regions spread
// around them the way a finder reports them, with extra inner lip points.
FaceObservation observationAt(const std::vector<FacePoint>& pixels, int width, int height, FaceRect box) {
  auto inBox = [&](double x, double y) {
    return FacePoint{(x / width - box.x) / box.width, ((1 - y / height) - box.y) / box.height};
  };
  auto around = [&](FacePoint c, double r) {
    return std::vector<FacePoint>{inBox(c.x - r, c.y), inBox(c.x + r, c.y), inBox(c.x, c.y - r / 2),
                                  inBox(c.x, c.y + r / 2)};
  };
  FaceObservation face;
  face.box = box;
  FaceObservation::Landmarks marks;
  marks.rightEye = around(pixels[0], 4);
  marks.leftEye = around(pixels[1], 4);
  marks.nose = around(pixels[2], 3);
  FacePoint l = pixels[3], r = pixels[4];
  marks.outerLips = {inBox((l.x + r.x) / 2, l.y - 4), inBox(l.x, l.y), inBox((2 * l.x + r.x) / 3, l.y + 5),
                     inBox(r.x, r.y), inBox((l.x + 2 * r.x) / 3, r.y + 5)};
  face.landmarks = marks;
  return face;
}

TEST(FaceAlign, TransformOfKnownPointSets) {
  FacePoint centroid;
  for (FacePoint p : kReference) {
    centroid.x += p.x / 5;
    centroid.y += p.y / 5;
  }
  struct Case {
    std::string name;
    std::vector<FacePoint> from;
    double a, b;
  };
  const Case cases[] = {
      {"the reference itself", kReference, 1, 0},
      {"scaled by 2 about its centroid", mapped(kReference, 2, {-centroid.x, -centroid.y}), 0.5, 0},
      {"shifted", mapped(kReference, 1, {100, -30}), 1, 0},
  };
  for (const Case& c : cases) {
    auto t = FaceAlign::transform(c.from);
    ASSERT_TRUE(t) << c.name;
    EXPECT_NEAR(t->a, c.a, 1e-9) << c.name;
    EXPECT_NEAR(t->b, c.b, 1e-9) << c.name;
    EXPECT_EQ(t->c, -t->b) << c.name;
    EXPECT_EQ(t->d, t->a) << c.name;
    // Every source point lands on its reference point.
    for (size_t i = 0; i < 5; ++i) {
      FacePoint p = t->apply(c.from[i]);
      EXPECT_NEAR(p.x, kReference[i].x, 1e-9) << c.name << " point " << i;
      EXPECT_NEAR(p.y, kReference[i].y, 1e-9) << c.name << " point " << i;
    }
  }
  // The identity moves nothing; scaling about the centroid keeps the centroid.
  auto same = FaceAlign::transform(kReference);
  EXPECT_NEAR(same->tx, 0, 1e-9);
  EXPECT_NEAR(same->ty, 0, 1e-9);
  auto half = FaceAlign::transform(mapped(kReference, 2, {-centroid.x, -centroid.y}));
  FacePoint kept = half->apply(centroid);
  EXPECT_NEAR(kept.x, centroid.x, 1e-9);
  EXPECT_NEAR(kept.y, centroid.y, 1e-9);
}

TEST(FaceAlign, RecoversARotationAndFitsNoisyPointsWithoutReflecting) {
  // Reference points turned by 30°, scaled by 3 and shifted: the transform
  // undoes exactly that.
  const double angle = M_PI / 6, scale = 3;
  std::vector<FacePoint> turned;
  for (FacePoint p : kReference)
    turned.push_back({scale * (std::cos(angle) * p.x - std::sin(angle) * p.y) + 200,
                      scale * (std::sin(angle) * p.x + std::cos(angle) * p.y) + 40});
  auto t = FaceAlign::transform(turned);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->a, std::cos(-angle) / scale, 1e-9);
  EXPECT_NEAR(t->b, std::sin(-angle) / scale, 1e-9);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(t->apply(turned[i]).x, kReference[i].x, 1e-6);
    EXPECT_NEAR(t->apply(turned[i]).y, kReference[i].y, 1e-6);
  }
  // Mirrored points cannot be matched by a similarity: the best fit keeps
  // its orientation (a positive determinant) and misses the points.
  std::vector<FacePoint> flipped;
  for (FacePoint p : kReference) flipped.push_back({112 - p.x, p.y});
  auto m = FaceAlign::transform(flipped);
  ASSERT_TRUE(m);
  EXPECT_GT(m->a * m->d - m->b * m->c, 0);
  EXPECT_GT(std::abs(m->apply(flipped[0]).x - kReference[0].x), 5);
}

TEST(FaceAlign, RefusesPointSetsItCannotFit) {
  const std::vector<FacePoint> same(5, FacePoint{40, 40});
  const std::vector<FacePoint> four(kReference.begin(), kReference.begin() + 4);
  std::vector<FacePoint> six = kReference;
  six.push_back({1, 1});
  std::vector<FacePoint> notANumber = kReference;
  notANumber[2].x = std::nan("");
  for (const auto& points : {same, four, six, notANumber, std::vector<FacePoint>{}})
    EXPECT_FALSE(FaceAlign::transform(points)) << points.size() << " points";
}

TEST(FaceAlign, CropsThroughTheTransform) {
  const Image picture = positions(400, 300, 0.5);
  // Identity: the crop is the picture's top-left corner, pixel for pixel.
  EXPECT_EQ(largestDifference(FaceAlign::crop(picture, {}), cropped(picture, 0, 0, 112, 112)), 0);
  // A shift by (-150, -60) shows the part from (150, 60) on.
  EXPECT_EQ(largestDifference(FaceAlign::crop(picture, {1, 0, 0, 1, -150, -60}), cropped(picture, 150, 60, 112, 112)),
            0);
  // Halving: each crop pixel averages a 2 × 2 block, so the colour ramps
  // land on the block centres.
  Image half = FaceAlign::crop(picture, {0.5, 0, 0, 0.5, 0, 0});
  for (auto [u, v] : {std::pair{0, 0}, {10, 50}, {111, 111}}) {
    EXPECT_NEAR(half.pixel(u, v)[0], (2 * u + 1) * 0.5, 1) << u << "," << v;
    EXPECT_NEAR(half.pixel(u, v)[1], (2 * v + 1) * 0.5, 1) << u << "," << v;
  }
  // What lies outside the picture is black.
  Image outside = FaceAlign::crop(picture, {1, 0, 0, 1, 350, 0});
  EXPECT_THAT(std::vector<uint8_t>(outside.pixel(0, 50), outside.pixel(0, 50) + 3), ::testing::Each(0));
  EXPECT_EQ(outside.width, 112);
  EXPECT_EQ(outside.height, 112);
}

TEST(FaceDetector, TurnsObservationsIntoBoxesAndAlignedCrops) {
  const Image picture = positions(400, 200, 0.5);
  const FaceRect box{0.25, 0.5, 0.25, 0.25};

  // Landmarks centred on the reference points: the crop is the picture's
  // top-left corner. Centred on them shifted by (120, 40): the part from there.
  for (FacePoint shift : {FacePoint{0, 0}, FacePoint{120, 40}}) {
    FaceObservation face = observationAt(mapped(kReference, 1, shift), 400, 200, box);
    std::vector<DetectedFace> found = FaceDetector::faces(picture, {face}, 0.06);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].box, (FaceRect{100, 50, 100, 50}));
    EXPECT_EQ(found[0].quality, 0.5f);
    EXPECT_LE(largestDifference(found[0].aligned, cropped(picture, int(shift.x), int(shift.y), 112, 112)), 1)
        << shift.x;
  }

  // A capture quality is passed on; faces keep the order they came in.
  FaceObservation first = observationAt(kReference, 400, 200, box);
  first.captureQuality = 0.875f;
  FaceObservation second = observationAt(mapped(kReference, 1, {200, 0}), 400, 200, {0.5, 0.25, 0.1, 0.05});
  std::vector<DetectedFace> both = FaceDetector::faces(picture, {first, second}, 0.06);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].quality, 0.875f);
  EXPECT_EQ(both[1].box, (FaceRect{200, 140, 40, 10}));
}

TEST(FaceDetector, LeavesOutFacesTooSmallOrWithoutUsableLandmarks) {
  const Image picture = positions(400, 200, 0.5);
  auto face = [&](FaceRect box) { return observationAt(mapped(kReference, 1, {50, 20}), 400, 200, box); };
  auto without = [&](auto change) {
    FaceObservation f = face({0.2, 0.2, 0.3, 0.3});
    change(f);
    return f;
  };
  struct Case {
    std::string name;
    FaceObservation face;
    bool kept;
  };
  const Case cases[] = {
      {"0.05 wide, 0.07 high", face({0.2, 0.2, 0.05, 0.07}), true},
      {"0.07 wide, 0.05 high", face({0.2, 0.2, 0.07, 0.05}), true},
      {"0.06 by 0.06", face({0.2, 0.2, 0.06, 0.06}), true},
      {"0.05 by 0.05", face({0.2, 0.2, 0.05, 0.05}), false},
      {"no landmarks", without([](FaceObservation& f) { f.landmarks.reset(); }), false},
      {"no right eye", without([](FaceObservation& f) { f.landmarks->rightEye.clear(); }), false},
      {"no left eye", without([](FaceObservation& f) { f.landmarks->leftEye.clear(); }), false},
      {"no nose", without([](FaceObservation& f) { f.landmarks->nose.clear(); }), false},
      {"one lip point", without([](FaceObservation& f) { f.landmarks->outerLips.resize(1); }), false},
      {"two lip points", without([](FaceObservation& f) { f.landmarks->outerLips.resize(2); }), true},
      {"every landmark on one point", without([](FaceObservation& f) {
         auto& m = *f.landmarks;
         for (auto* region : {&m.rightEye, &m.leftEye, &m.nose, &m.outerLips})
           for (FacePoint& p : *region) p = {0.5, 0.5};
       }),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FaceDetector::faces(picture, {c.face}, 0.06).size(), c.kept ? 1u : 0u) << c.name;
  }
  // An empty picture gives no face and no crop.
  EXPECT_THAT(FaceDetector::faces(Image(), {face({0.2, 0.2, 0.3, 0.3})}, 0.06), ::testing::IsEmpty());
  EXPECT_THAT(FaceDetector::faces(Image(), 0.06), ::testing::IsEmpty());
}

double brightness(const Image& image, FacePoint at, int radius) {
  double sum = 0;
  int n = 0;
  for (int y = int(at.y) - radius; y <= int(at.y) + radius; ++y)
    for (int x = int(at.x) - radius; x <= int(at.x) + radius; ++x) {
      const uint8_t* p = image.pixel(x, y);
      sum += p[0] + p[1] + p[2];
      ++n;
    }
  return sum / (3 * n);
}

TEST(FaceDetector, AlignsTheFaceOfARealPortrait) {
  auto portrait = decodeImage(test::facePhoto(), 0);
  ASSERT_TRUE(portrait);
  std::vector<DetectedFace> faces = FaceDetector::faces(*portrait, 0.06);
  ASSERT_EQ(faces.size(), 1u);
  const DetectedFace& face = faces[0];
  // The box (pixels, origin top-left) holds her eyes (about (204, 101) and
  // (245, 103)) and mouth corners (about (204, 142) and (244, 142)).
  EXPECT_GT(face.box.width, 70);
  EXPECT_LT(face.box.width, 110);
  EXPECT_LT(face.box.minX(), 195);
  EXPECT_GT(face.box.maxX(), 255);
  EXPECT_LT(face.box.minY(), 95);
  EXPECT_GT(face.box.maxY(), 150);
  EXPECT_EQ(face.quality, 0.5f);

  // The crop shows the face upright at the reference pose: dark eyes where
  // the reference puts them, bright skin below them and on the nose, the
  // skin redder than it is blue.
  const Image& crop = face.aligned;
  ASSERT_EQ(crop.width, 112);
  ASSERT_EQ(crop.height, 112);
  for (int eye : {0, 1}) {
    FacePoint e = kReference[eye];
    EXPECT_LT(brightness(crop, e, 2) + 40, brightness(crop, {e.x, e.y + 14}, 2)) << "eye " << eye;
  }
  const uint8_t* nose = crop.pixel(56, 66);
  EXPECT_GT(nose[0], nose[2] + 30);
  EXPECT_GT(brightness(crop, {56, 66}, 3), 110);
}

}  // namespace
}  // namespace quorvin

// The only translation unit that includes dlib: it compiles slowly.
#include "platform/FaceFinder.h"

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace quorvin {

namespace {

// The frontal detector's window: faces of about this many pixels a side and
// larger are found.
constexpr double kDetectorWindow = 80;
constexpr double kMaxUpscale = 2.0;
constexpr double kMinScale = 0.125;

// Points of the 68-point map, first and one past the last of each region.
struct Region {
  unsigned long begin, end;
};
constexpr Region kNose{27, 36};
constexpr Region kRightEye{36, 42};
constexpr Region kLeftEye{42, 48};
constexpr Region kOuterLips{48, 60};

// The landmark model, loaded once; a failed load is kept and reported again
// without a second attempt.
struct LandmarkModel {
  std::unique_ptr<dlib::shape_predictor> predictor;
  std::string error;
};

const LandmarkModel& landmarkModel() {
  static const LandmarkModel model = [] {
    LandmarkModel m;
    std::filesystem::path file = faceLandmarkModel();
    try {
      auto predictor = std::make_unique<dlib::shape_predictor>();
      dlib::deserialize(file.string()) >> *predictor;
      if (predictor->num_parts() != 68) throw std::runtime_error("not a 68-point model");
      m.predictor = std::move(predictor);
    } catch (const std::exception& e) {
      // Not logged here: every face search throws it as FaceFinderError.
      m.error = "face landmark model " + file.string() + ": " + e.what();
    }
    return m;
  }();
  return model;
}

// The detector keeps scratch state while it scans: one per thread.
dlib::frontal_face_detector& detector() {
  thread_local dlib::frontal_face_detector d = dlib::get_frontal_face_detector();
  return d;
}

dlib::array2d<unsigned char> grey(const Image& image) {
  dlib::array2d<unsigned char> out(image.height, image.width);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixel(x, y);
      out[y][x] = static_cast<unsigned char>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
    }
  }
  return out;
}

// Pixel box [left, right] × [top, bottom] (inclusive) in the picture.
struct PixelBox {
  long left, top, right, bottom;
  double width() const { return double(right + 1 - left); }
  double height() const { return double(bottom + 1 - top); }
};

// A landmark's pixel centre in the box's unit square, origin bottom-left.
FacePoint inBox(const dlib::point& p, const PixelBox& box) {
  return {(p.x() + 0.5 - box.left) / box.width(), 1.0 - (p.y() + 0.5 - box.top) / box.height()};
}

std::vector<FacePoint> region(const dlib::full_object_detection& shape, Region r, const PixelBox& box) {
  std::vector<FacePoint> points;
  for (unsigned long i = r.begin; i < r.end; ++i) points.push_back(inBox(shape.part(i), box));
  return points;
}

}  // namespace

std::filesystem::path faceLandmarkModel() { return "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"; }

std::vector<FaceObservation> findFaces(const Image& image, double smallestFace) {
  const LandmarkModel& model = landmarkModel();
  if (!model.predictor) throw FaceFinderError(model.error);
  if (image.empty()) return {};

  dlib::array2d<unsigned char> picture = grey(image);
  double scale = smallestFace > 0 ? kDetectorWindow / smallestFace : kMaxUpscale;
  scale = std::clamp(scale, kMinScale, kMaxUpscale);
  long scaledWidth = std::max(1L, std::lround(image.width * scale));
  long scaledHeight = std::max(1L, std::lround(image.height * scale));
  std::vector<dlib::rect_detection> detections;
  if (scaledWidth == image.width && scaledHeight == image.height) {
    detector()(picture, detections);
  } else {
    dlib::array2d<unsigned char> scaled(scaledHeight, scaledWidth);
    dlib::resize_image(picture, scaled, dlib::interpolate_bilinear());
    detector()(scaled, detections);
  }
  double sx = double(scaledWidth) / image.width, sy = double(scaledHeight) / image.height;
  std::stable_sort(detections.begin(), detections.end(),
                   [](const dlib::rect_detection& a, const dlib::rect_detection& b) {
                     return a.detection_confidence > b.detection_confidence;
                   });

  std::vector<FaceObservation> faces;
  for (const dlib::rect_detection& d : detections) {
    if (d.detection_confidence < kMinFaceScore) continue;
    const dlib::rectangle& r = d.rect;
    PixelBox box{static_cast<long>(std::floor(r.left() / sx)), static_cast<long>(std::floor(r.top() / sy)),
                 static_cast<long>(std::ceil((r.right() + 1) / sx)) - 1,
                 static_cast<long>(std::ceil((r.bottom() + 1) / sy)) - 1};
    if (box.right < box.left || box.bottom < box.top) continue;
    dlib::full_object_detection shape =
        (*model.predictor)(picture, dlib::rectangle(box.left, box.top, box.right, box.bottom));

    FaceObservation face;
    face.box = {box.left / double(image.width), 1.0 - (box.bottom + 1) / double(image.height),
                box.width() / image.width, box.height() / image.height};
    face.score = d.detection_confidence;
    if (shape.num_parts() == 68) {
      face.landmarks = FaceObservation::Landmarks{region(shape, kRightEye, box), region(shape, kLeftEye, box),
                                                  region(shape, kNose, box), region(shape, kOuterLips, box)};
    }
    faces.push_back(std::move(face));
  }
  return faces;
}

}  // namespace quorvin

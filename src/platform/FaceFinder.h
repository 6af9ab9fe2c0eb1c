#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

struct FacePoint {
  double x = 0;
  double y = 0;
  bool operator==(const FacePoint&) const = default;
};

struct FaceRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const FaceRect&) const = default;
};

// One face as the finder sees it. `box` lies in the picture's unit square
// with the origin at the bottom-left corner (y grows upwards); landmark
// points lie in the box's own unit square, origin at its bottom-left corner.
struct FaceObservation {
  // Landmark regions; an empty region means the finder has none. The eyes
  // are the subject's own: rightEye appears on the viewer's left.
  struct Landmarks {
    std::vector<FacePoint> rightEye;
    std::vector<FacePoint> leftEye;
    std::vector<FacePoint> nose;
    std::vector<FacePoint> outerLips;
  };

  FaceRect box;
  std::optional<Landmarks> landmarks;
  // A capture-quality measure; this finder measures none.
  std::optional<float> captureQuality;
  // The detector's score; faces below kMinFaceScore are never reported.
  double score = 0;
};

// The landmark model could not be loaded.
class FaceFinderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Detections scoring below this are dropped: the frontal detector reports
// false positives at scores around 0.
inline constexpr double kMinFaceScore = 0.3;

// The 68-point landmark model shipped by Debian's libdlib-data.
std::filesystem::path faceLandmarkModel();

// Frontal faces of at least about `smallestFace` pixels a side, best score
// first, each with its landmarks. The picture is searched at the scale that
// brings that size to the detector's 80-pixel window (at most twice the
// picture's size); landmarks are placed on the picture itself. Each thread
// keeps its own detector; the landmark model is loaded once, on first use,
// and shared. Throws FaceFinderError when the landmark model cannot be loaded.
std::vector<FaceObservation> findFaces(const Image& image, double smallestFace);

}  // namespace quorvin

#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/ONNXModel.h"
#include "catalog/CatalogRecords.h"
#include "platform/FaceFinder.h"
#include "platform/Image.h"
#include "platform/Mutex.h"

namespace quorvin {

// One face found in a picture.
struct DetectedFace {
  FaceRect box;          // pixels of the picture, origin top-left, y downwards
  float quality = 0.5f;  // the capture quality, 0.5 when none was measured
  Image aligned;         // FaceAlign::side × FaceAlign::side
};

// A 2-D affine map: (x, y) -> (a x + c y + tx, b x + d y + ty).
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  FacePoint apply(FacePoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // Absent when the map is singular.
  std::optional<AffineTransform> inverted() const;
};

// The similarity transform that brings five face points onto the pose the
// face-embedding model was trained on.
class FaceAlign {
 public:
  FaceAlign() = delete;
  static constexpr int side = 112;

  // Least-squares rotation, uniform scale and translation (no reflection)
  // carrying the five points, in order (eye on the viewer's left, other eye,
  // nose, mouth corner on the viewer's left, other corner), onto the
  // reference points of the crop. Absent unless exactly five points are
  // given that do not all coincide.
  static std::optional<AffineTransform> transform(const std::vector<FacePoint>& from);

  // The side × side crop whose pixel (u, v) shows the picture at the point
  // that `toCrop` carries onto (u, v); black where that lies outside it.
  static Image crop(const Image& image, const AffineTransform& toCrop);

 private:
  static const std::array<FacePoint, 5>& reference();
};

// Faces of a picture, each with its aligned crop. Stateless; safe from
// several threads at once.
class FaceDetector {
 public:
  FaceDetector() = delete;

  // Faces at least minSide (a fraction of the picture's width or height,
  // either suffices) that have complete landmarks, best first. Never fails:
  // a detection error gives an empty list.
  static std::vector<DetectedFace> faces(const Image& image, double minSide);
  // The same over observations already made on the picture.
  static std::vector<DetectedFace> faces(const Image& image, const std::vector<FaceObservation>& observations,
                                         double minSide);

 private:
  static std::optional<Image> align(const Image& image, const FaceObservation& face,
                                    const FaceObservation::Landmarks& landmarks);
  // The centre of a landmark region in pixels, origin top-left.
  static std::optional<FacePoint> point(const std::vector<FacePoint>& region, const FaceObservation& face, double width,
                                        double height);
};

// The face-embedding model: an aligned crop becomes an L2-normalised
// identity vector. No lock: runs share the session.
class FaceEncoder {
 public:
  // Throws ONNXError, also for a model without an input or an output.
  explicit FaceEncoder(const std::filesystem::path& modelFile);
  ~FaceEncoder();
  FaceEncoder(const FaceEncoder&) = delete;
  FaceEncoder& operator=(const FaceEncoder&) = delete;

  // The crop is drawn into the model's 112 × 112 input (a crop of that size
  // unchanged). Throws EncoderError::badOutput ("face context" for an empty
  // picture, "missing <output>", an output that is not float32) or ONNXError.
  // An empty output gives an empty vector.
  std::vector<float> embed(const Image& aligned) const;

 private:
  std::shared_ptr<Ort::Env> env_;
  std::unique_ptr<ONNXModel> session_;
};

// Every stored face vector with the person it belongs to; a new face joins
// the person of its most similar stored face from `threshold` on.
// Locks: lock_ (not recursive) guards embs_, owners_ and dim_; the new-person
// callback runs under it and must not call the clusters.
class FaceClusters {
 public:
  static constexpr float threshold = 0.5f;

  struct Assignment {
    int64_t person = 0;
    bool isNew = false;
    float sim = -1.0f;  // best similarity seen; -1 when nothing was compared
    bool operator==(const Assignment&) const = default;
  };
  // Two people whose closest faces look alike; a < b.
  struct Suggestion {
    int64_t a = 0;
    int64_t b = 0;
    float sim = 0;
    bool operator==(const Suggestion&) const = default;
  };

  FaceClusters() = default;
  FaceClusters(const FaceClusters&) = delete;
  FaceClusters& operator=(const FaceClusters&) = delete;

  // Replaces every stored face. Empty rows, and rows whose length differs
  // from the length the clusters hold, are skipped.
  void load(const std::vector<CatalogRecords::FaceEmbedding>& rows) QUORVIN_EXCLUDES(lock_);
  // Files one L2-normalised face vector. When no stored face reaches the
  // threshold, newID() founds a person (under the lock), and the vector is
  // stored under whatever id it returns, -1 for a failed creation included;
  // a newID() that throws stores nothing and the exception passes on.
  Assignment assign(const std::vector<float>& vector, const std::function<int64_t()>& newID) QUORVIN_EXCLUDES(lock_);
  // Pairs of different people with two faces at least minSim alike, each pair
  // once with its highest similarity, highest first (then by a, b).
  std::vector<Suggestion> mergeSuggestions(float minSim) const QUORVIN_EXCLUDES(lock_);
  // Every face of source now belongs to target.
  void merge(int64_t source, int64_t target) QUORVIN_EXCLUDES(lock_);
  // Forgets every face of the person.
  void remove(int64_t personID) QUORVIN_EXCLUDES(lock_);
  size_t faceCount() const QUORVIN_EXCLUDES(lock_);
  // Distinct people among the stored faces.
  size_t count() const QUORVIN_EXCLUDES(lock_);

 private:
  // Stores one vector. The first non-empty vector ever stored
  // sets the length for good (loads and removals keep it); one of another
  // length is dropped.
  void append(int64_t person, const std::vector<float>& vector) QUORVIN_REQUIRES(lock_);

  mutable Mutex lock_;
  std::vector<float> embs_ QUORVIN_GUARDED_BY(lock_);  // owners_.size() × dim_ floats, row-major
  std::vector<int64_t> owners_ QUORVIN_GUARDED_BY(lock_);
  size_t dim_ QUORVIN_GUARDED_BY(lock_) = 0;  // 0 until the first vector is stored
};

}  // namespace quorvin

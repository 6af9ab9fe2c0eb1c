/*
 * Takes faces from pictures to persons. FaceDetector turns found faces with landmarks into upright
 * crops of one fixed size, using FaceAlign to fit five landmarks to a reference layout.
 * FaceEncoder turns such a crop into a normalised vector. FaceClusters keeps those vectors in
 * memory with their owners, gives a new face to the person of the most similar stored face or to a
 * new person, and suggests pairs of persons to merge. Its public methods take lock_, so they can
 * be called from several threads.
 */
#include "analysis/Faces.h"

#include <cblas.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "platform/Failures.h"
#include "platform/HashCombine.h"

namespace quorvin {

namespace {

constexpr int kSide = FaceAlign::side;
constexpr size_t kPlane = static_cast<size_t>(kSide) * kSide;
// One face in three planes of kSide by kSide, the layout FaceEncoder::embed fills.
constexpr int64_t kFaceShape[] = {1, 3, kSide, kSide};
// Rows of one merge-suggestion score block.
constexpr size_t kBlock = 256;
// Samples per axis and crop pixel at most, when the crop shrinks the picture.
constexpr int kMaxSamples = 8;

// The picture's colour at a point (pixel centres at half-integers), by
// bilinear interpolation; black outside the picture.
void sample(const Image& image, double x, double y, double out[3]) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  // Subtracting a half moves from picture coordinates to pixel indices: x = 10.5 is the centre of
  // pixel 10 and gives it full weight, while x = 11 mixes pixels 10 and 11 equally. The clamps
  // repeat the border pixel in the outermost half pixel.
  double fx = std::max(x - 0.5, 0.0), fy = std::max(y - 0.5, 0.0);
  int x0 = std::min(static_cast<int>(fx), image.width - 1), y0 = std::min(static_cast<int>(fy), image.height - 1);
  int x1 = std::min(x0 + 1, image.width - 1), y1 = std::min(y0 + 1, image.height - 1);
  double wx = fx - x0, wy = fy - y0;
  const uint8_t* p00 = image.pixel(x0, y0);
  const uint8_t* p10 = image.pixel(x1, y0);
  const uint8_t* p01 = image.pixel(x0, y1);
  const uint8_t* p11 = image.pixel(x1, y1);
  for (int c = 0; c < 3; ++c) {
    double top = p00[c] + (p10[c] - p00[c]) * wx;
    double bottom = p01[c] + (p11[c] - p01[c]) * wx;
    out[c] = top + (bottom - top) * wy;
  }
}

// Two person ids, the smaller in a; mergeSuggestions builds keys in that order so that a pair has
// one entry.
struct PairKey {
  int64_t a, b;
  bool operator==(const PairKey&) const = default;
};

struct PairKeyHash {
  size_t operator()(const PairKey& k) const {
    size_t seed = std::hash<int64_t>()(k.a);
    hashCombine(seed, std::hash<int64_t>()(k.b));
    return seed;
  }
};

}  // namespace

// ---- FaceAlign

std::optional<AffineTransform> AffineTransform::inverted() const {
  // A determinant near zero means the transform squashes the plane to a line or point, and
  // dividing by it would give useless numbers.
  double det = a * d - b * c;
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return std::nullopt;
  AffineTransform inv;
  inv.a = d / det;
  inv.b = -b / det;
  inv.c = -c / det;
  inv.d = a / det;
  // The convention is x' = a*x + c*y + tx and y' = b*x + d*y + ty, so the shift is undone by
  // passing it through the inverted matrix and negating it.
  inv.tx = -(inv.a * tx + inv.c * ty);
  inv.ty = -(inv.b * tx + inv.d * ty);
  return inv;
}

// Target positions in crop pixels. Their order is a contract with align: the eye at the left of
// the crop, the other eye, the nose, then the left and right mouth corners.
const std::array<FacePoint, 5>& FaceAlign::reference() {
  static const std::array<FacePoint, 5> points{{
      {38.2946, 51.6963},
      {73.5318, 51.5014},
      {56.0252, 71.7366},
      {41.5493, 92.3655},
      {70.7299, 92.2041},
  }};
  return points;
}

// Least-squares fit of a rotation, one scale and a shift, so a face is not sheared or mirrored.
// Both point sets are centred on their means first, which separates the shift from the rest.
std::optional<AffineTransform> FaceAlign::transform(const std::vector<FacePoint>& from) {
  const auto& to = reference();
  if (from.size() != to.size()) return std::nullopt;
  double mx = 0, my = 0, tx = 0, ty = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    mx += from[i].x;
    my += from[i].y;
    tx += to[i].x;
    ty += to[i].y;
  }
  double n = static_cast<double>(from.size());
  mx /= n;
  my /= n;
  tx /= n;
  ty /= n;
  double spread = 0, dot = 0, cross = 0;
  for (size_t i = 0; i < from.size(); ++i) {
    double sx = from[i].x - mx, sy = from[i].y - my;
    double dx = to[i].x - tx, dy = to[i].y - ty;
    spread += sx * sx + sy * sy;
    dot += sx * dx + sy * dy;
    cross += sx * dy - sy * dx;
  }
  // Also refuses points that are not numbers.
  if (!(spread > 1e-9)) return std::nullopt;
  // a is scale times cosine and b scale times sine. For landmarks at twice the reference size,
  // spread is four times and dot twice the reference's own spread, so a = 0.5 and b = 0.
  double a = dot / spread, b = cross / spread;
  // The shift is chosen so that the mean of the landmarks lands exactly on the mean of the
  // reference points.
  return AffineTransform{a, b, -b, a, tx - (a * mx - b * my), ty - (b * mx + a * my)};
}

// Walks over the crop's pixels and looks each up in the picture through the inverse, so that no
// crop pixel is left unfilled by a gap. Without an inverse or a picture, the crop is returned as
// constructed.
Image FaceAlign::crop(const Image& image, const AffineTransform& toCrop) {
  Image out(kSide, kSide);
  auto back = toCrop.inverted();
  if (!back || image.empty()) return out;
  // Source pixels per crop pixel; above one, several samples are averaged.
  double stretch = std::sqrt(std::abs(back->a * back->d - back->b * back->c));
  // A crop at half scale has stretch 2, so 2 samples per axis and 4 per pixel are averaged. The
  // small subtraction stops a stretch of 1 plus rounding error from becoming 2. The cap bounds the
  // work to 64 samples per pixel.
  int samples = std::clamp(static_cast<int>(std::ceil(stretch - 1e-9)), 1, kMaxSamples);
  double weight = 1.0 / (samples * samples);
  for (int v = 0; v < kSide; ++v) {
    for (int u = 0; u < kSide; ++u) {
      double sum[3] = {0, 0, 0};
      for (int j = 0; j < samples; ++j) {
        for (int i = 0; i < samples; ++i) {
          // Samples sit at the centres of equal cells within the crop pixel: at u + 0.5 for one
          // sample, at u + 0.25 and u + 0.75 for two.
          FacePoint p = back->apply({u + (i + 0.5) / samples, v + (j + 0.5) / samples});
          double colour[3];
          sample(image, p.x, p.y, colour);
          for (int c = 0; c < 3; ++c) sum[c] += colour[c];
        }
      }
      uint8_t* q = out.pixel(u, v);
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>(std::clamp(std::lround(sum[c] * weight), 0L, 255L));
    }
  }
  return out;
}

// ---- FaceDetector

std::vector<DetectedFace> FaceDetector::faces(const Image& image, double minSide) {
  // A finder that cannot run (its models missing) fails the same way for
  // every picture: said once, and the pictures have no faces.
  static FailureNote failures("deteksi wajah tidak jalan");
  // minSide is a fraction, while findFaces gets pixels of the shorter side: 0.05 in a 4000 by 3000
  // picture gives 150. The overload called next applies the fraction again to the boxes.
  const std::vector<FaceObservation> observations =
      readOrEmpty(failures, [&] { return findFaces(image, minSide * std::min(image.width, image.height)); });
  return faces(image, observations, minSide);
}

std::vector<DetectedFace> FaceDetector::faces(const Image& image, const std::vector<FaceObservation>& observations,
                                              double minSide) {
  std::vector<DetectedFace> found;
  double w = image.width, h = image.height;
  for (const FaceObservation& face : observations) {
    const FaceRect& b = face.box;
    // One side that is long enough suffices. The negated form also drops a box whose sides are not
    // numbers.
    if (!(b.width >= minSide || b.height >= minSide)) continue;
    if (!face.landmarks) continue;
    std::optional<Image> aligned = align(image, face, *face.landmarks);
    if (!aligned) continue;
    DetectedFace detected;
    // Observations use fractions with y growing upwards; the result is in pixels from the top
    // left. In a picture 1000 high, minY 0.6 and height 0.2 give a top edge at 200 and a height of
    // 200.
    detected.box = {b.minX() * w, (1 - b.maxY()) * h, b.width * w, b.height * h};
    detected.quality = face.captureQuality.value_or(0.5f);
    detected.aligned = std::move(*aligned);
    found.push_back(std::move(detected));
  }
  return found;
}

// Averages a landmark region, whose points are fractions of the face box, and maps the mean to
// picture pixels with y flipped. With box minY 0.6, height 0.2 and a mean y of 0.5, a picture 1000
// high gives y = 300.
std::optional<FacePoint> FaceDetector::point(const std::vector<FacePoint>& region, const FaceObservation& face,
                                             double width, double height) {
  if (region.empty()) return std::nullopt;
  double mx = 0, my = 0;
  for (const FacePoint& p : region) {
    mx += p.x;
    my += p.y;
  }
  mx /= region.size();
  my /= region.size();
  const FaceRect& b = face.box;
  return FacePoint{width * (b.minX() + b.width * mx), height * (1 - (b.minY() + b.height * my))};
}

std::optional<Image> FaceDetector::align(const Image& image, const FaceObservation& face,
                                         const FaceObservation::Landmarks& landmarks) {
  double w = image.width, h = image.height;
  auto right = point(landmarks.rightEye, face, w, h);
  auto left = point(landmarks.leftEye, face, w, h);
  auto nose = point(landmarks.nose, face, w, h);
  if (!right || !left || !nose) return std::nullopt;
  if (landmarks.outerLips.size() < 2) return std::nullopt;
  // Mouth corners are the lip points with the smallest and largest x in the picture. The starting
  // values lie beyond real coordinates, so the first point replaces both.
  FacePoint leftCorner{DBL_MAX, 0}, rightCorner{-DBL_MAX, 0};
  for (const FacePoint& p : landmarks.outerLips) {
    FacePoint q = *point({p}, face, w, h);
    if (q.x < leftCorner.x) leftCorner = q;
    if (q.x > rightCorner.x) rightCorner = q;
  }
  // Must follow the order of FaceAlign::reference. The right eye comes first because it belongs to
  // the reference point with the smaller x.
  auto t = FaceAlign::transform({*right, *left, *nose, leftCorner, rightCorner});
  if (!t || image.empty()) return std::nullopt;
  return FaceAlign::crop(image, *t);
}

// ---- FaceEncoder

FaceEncoder::FaceEncoder(const std::filesystem::path& modelFile)
    : env_(makeONNXEnvironment("quorvin.face")),
      session_(std::make_unique<ONNXModel>(env_, modelFile, ONNXModel::Options{})) {}

FaceEncoder::~FaceEncoder() = default;

// Throws when the pixel buffer does not fit the stated size, since the loop below reads it by
// index. Crops from FaceAlign already have the model's size; other sizes are resized first.
std::vector<float> FaceEncoder::embed(const Image& aligned) const {
  if (aligned.empty() || aligned.rgb.size() != static_cast<size_t>(aligned.width) * aligned.height * 3)
    throw EncoderError::badOutput("face context");
  Image drawn;
  const Image* input = &aligned;
  if (aligned.width != kSide || aligned.height != kSide) {
    drawn = resized(aligned, kSide, kSide);
    input = &drawn;
  }
  std::vector<float> planes(3 * kPlane);
  for (size_t i = 0; i < kPlane; ++i) {
    const uint8_t* p = input->rgb.data() + i * 3;
    // Splits interleaved colours into planes and scales bytes to -1..1: 0 becomes -1 and 255
    // becomes 1.
    for (size_t c = 0; c < 3; ++c) planes[c * kPlane + i] = (p[c] - 127.5f) / 127.5f;
  }
  std::vector<float> values = session_->run(session_->inputName(), std::span<const float>(planes), kFaceShape,
                                            session_->outputName(), std::nullopt);
  if (!values.empty()) l2Normalize(values);
  return values;
}

// ---- FaceClusters

void FaceClusters::append(int64_t person, const std::vector<float>& vector) {
  // Runs with lock_ held by the caller. The first vector fixes dim_, and empty vectors or other
  // lengths are dropped, so embs_ holds exactly dim_ floats for each entry of owners_, in the same
  // order. The matrix products below depend on that.
  if (vector.empty()) return;
  if (dim_ == 0) {
    dim_ = vector.size();
  } else if (vector.size() != dim_) {
    return;
  }
  embs_.insert(embs_.end(), vector.begin(), vector.end());
  owners_.push_back(person);
}

void FaceClusters::load(const std::vector<CatalogRecords::FaceEmbedding>& rows) {
  MutexLock guard(lock_);
  embs_.clear();
  owners_.clear();
  for (const CatalogRecords::FaceEmbedding& row : rows) append(row.person, row.emb);
}

// The lock is held from the search to the append, newID included, so two calls with the same new
// face cannot both miss it and open two persons.
FaceClusters::Assignment FaceClusters::assign(const std::vector<float>& vector, const std::function<int64_t()>& newID) {
  MutexLock guard(lock_);
  float best = -1.0f;
  const size_t n = owners_.size();
  if (n > 0 && vector.size() == dim_) {
    std::vector<float> sims(n);
    // One matrix-vector product gives the dot product with each stored face, which for normalised
    // vectors is the cosine similarity.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(dim_), 1.0f, embs_.data(),
                static_cast<int>(dim_), vector.data(), 1, 0.0f, sims.data(), 1);
    size_t index = 0;
    best = sims[0];
    for (size_t i = 1; i < n; ++i) {
      if (sims[i] > best) {
        best = sims[i];
        index = i;
      }
    }
    // The single closest face decides, not an average over the person. The new vector is stored
    // too, so later faces can match it.
    if (best >= threshold) {
      int64_t person = owners_[index];
      append(person, vector);
      return {person, false, best};
    }
  }
  int64_t person = newID();
  append(person, vector);
  // The similarity returned is the best one found, below the threshold, or -1 when there was
  // nothing to compare with.
  return {person, true, best};
}

std::vector<FaceClusters::Suggestion> FaceClusters::mergeSuggestions(float minSim) const {
  std::vector<float> embs;
  std::vector<int64_t> owners;
  size_t dim = 0;
  {
    // Copies the data and lets go of the lock, since comparing faces pairwise is slow and would
    // block assign. The suggestions describe that moment.
    MutexLock guard(lock_);
    if (owners_.size() < 2 || dim_ < 1) return {};
    embs = embs_;
    owners = owners_;
    dim = dim_;
  }
  const size_t n = owners.size();
  std::unordered_map<PairKey, float, PairKeyHash> best;
  // Sized for the first block, the largest. With 600 faces the blocks are 256 by 600, 256 by 344
  // and 88 by 88, and they reuse this buffer.
  std::vector<float> scores(std::min(kBlock, n) * n);
  for (size_t m = 0; m < n; m += kBlock) {
    // Only pairs i < j are read, so the block is scored against faces m.. only.
    const size_t rows = std::min(kBlock, n - m), cols = n - m;
    const float* block = embs.data() + m * dim;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(cols),
                static_cast<int>(dim), 1.0f, block, static_cast<int>(dim), block, static_cast<int>(dim), 0.0f,
                scores.data(), static_cast<int>(cols));
    for (size_t i = 0; i < rows; ++i) {
      const int64_t pi = owners[m + i];
      const float* row = scores.data() + i * cols;
      // Rows and columns both count from face m, so starting at i + 1 skips a face against itself
      // and visits each pair once.
      for (size_t j = i + 1; j < cols; ++j) {
        const int64_t pj = owners[m + j];
        if (pi == pj) continue;
        const float s = row[j];
        if (!(s >= minSim)) continue;
        PairKey key{std::min(pi, pj), std::max(pi, pj)};
        auto [at, inserted] = best.try_emplace(key, s);
        // Two persons may share many face pairs; the highest similarity stands for them.
        if (!inserted && s > at->second) at->second = s;
      }
    }
  }
  std::vector<Suggestion> out;
  out.reserve(best.size());
  for (const auto& [key, sim] : best) out.push_back({key.a, key.b, sim});
  // The map's order is unspecified; breaking ties by the ids gives the same list for the same
  // faces.
  std::sort(out.begin(), out.end(), [](const Suggestion& x, const Suggestion& y) {
    if (x.sim != y.sim) return x.sim > y.sim;
    if (x.a != y.a) return x.a < y.a;
    return x.b < y.b;
  });
  return out;
}

void FaceClusters::merge(int64_t source, int64_t target) {
  MutexLock guard(lock_);
  // Just the owners change; the source's vectors stay and from now on attract new faces to the
  // target.
  std::replace(owners_.begin(), owners_.end(), source, target);
}

void FaceClusters::remove(int64_t personID) {
  MutexLock guard(lock_);
  size_t kept = 0;
  for (size_t i = 0; i < owners_.size(); ++i) {
    if (owners_[i] == personID) continue;
    // Compacts in place: kept never exceeds i, so rows move towards the front and no unread row is
    // overwritten. Removing 5 from owners 5, 7, 5, 8 leaves 7, 8 with their vectors in rows 0 and
    // 1.
    if (kept != i) {
      owners_[kept] = owners_[i];
      std::copy_n(embs_.begin() + i * dim_, dim_, embs_.begin() + kept * dim_);
    }
    ++kept;
  }
  owners_.resize(kept);
  embs_.resize(kept * dim_);
}

size_t FaceClusters::faceCount() const {
  MutexLock guard(lock_);
  return owners_.size();
}

size_t FaceClusters::count() const {
  MutexLock guard(lock_);
  // Counts distinct owners, so a person with several faces counts once.
  return std::unordered_set<int64_t>(owners_.begin(), owners_.end()).size();
}

}  // namespace quorvin

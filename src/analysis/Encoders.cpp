/*
 * Turns pictures and search texts into normalised vectors of one shared length, so that they can
 * be compared. Both encoders load their ONNX session on demand under lock_, hand out a shared
 * reference, run without that lock, and drop the session once it has been idle. The image encoder
 * can first try an accelerated model and falls back to ONNX when that fails. Its constructor's
 * warm-up publishes the vector length in gEmbeddingDim, which the text encoder reads at each run,
 * so the image encoder should be built before texts are embedded.
 */
#include "analysis/Encoders.h"

#include <malloc.h>
#include <sentencepiece_processor.h>

#include <atomic>
#include <cstdlib>

#include "platform/AcceleratedModel.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process and atomic, since an image encoder may store it while text
// embeddings read it on other threads.
std::atomic<int> gEmbeddingDim{768};

using Clock = std::chrono::steady_clock;

// The accelerated model package the image encoder looks for beside its model.
fs::path packageBeside(const fs::path& modelFile) { return modelFile.parent_path() / "siglip2_image.mlpackage"; }

double secondsSince(Clock::time_point then) { return std::chrono::duration<double>(Clock::now() - then).count(); }

// One picture of three colour planes; the product must equal the length of PreparedImage::chw, 3 *
// clipSide * clipSide.
constexpr int64_t kImageShape[] = {1, 3, clipSide, clipSide};

}  // namespace

int embeddingDim() { return gEmbeddingDim.load(); }

// ---- ImageEncoder

std::optional<ImageEncoder::Accelerator> ImageEncoder::acceleratorNamed(std::string_view rawValue) {
  for (Accelerator a : {Accelerator::cpu, Accelerator::ane, Accelerator::gpu, Accelerator::all}) {
    if (ImageEncoder::rawValue(a) == rawValue) return a;
  }
  return std::nullopt;
}

std::string_view ImageEncoder::rawValue(Accelerator accelerator) {
  switch (accelerator) {
    case Accelerator::cpu:
      return "cpu";
    case Accelerator::ane:
      return "ane";
    case Accelerator::gpu:
      return "gpu";
    case Accelerator::all:
      return "all";
  }
  return "cpu";
}

std::optional<int> ImageEncoder::computeUnits(Accelerator accelerator) {
  switch (accelerator) {
    case Accelerator::cpu:
      return std::nullopt;
    case Accelerator::ane:
      return 3;  // CPU and neural engine
    case Accelerator::gpu:
      return 1;  // CPU and GPU
    case Accelerator::all:
      return 2;
  }
  return std::nullopt;
}

ImageEncoder::Accelerator ImageEncoder::acceleratorFromEnvironment() {
  const char* value = std::getenv("QUORVIN_ACCEL");
  if (value == nullptr) return Accelerator::cpu;
  return acceleratorNamed(value).value_or(Accelerator::cpu);
}

// The warm-up goes through embed, so a chosen accelerator is tried here as well, and its failure
// already falls back to ONNX before the constructor returns. While dimension_ is 0, embed accepts
// whatever length the model yields.
ImageEncoder::ImageEncoder(fs::path modelFile, int threads, Accelerator accelerator, std::optional<fs::path> cacheDir)
    : env_(makeONNXEnvironment("quorvin.image")),
      modelFile_(std::move(modelFile)),
      threads_(threads),
      accelerator_(accelerator),
      cacheDir_(std::move(cacheDir)),
      lastUse_(Clock::now()) {
  PreparedImage black;
  black.pixelBuffer = Image(clipSide, clipSide);
  black.chw.assign(3 * static_cast<size_t>(clipSide) * clipSide, 0.0f);
  std::vector<float> warm = embed(black);
  // Every later embedding must have this length; none would be usable.
  if (warm.empty()) throw EncoderError::badOutput("empty embedding");
  dimension_ = warm.size();
  gEmbeddingDim.store(static_cast<int>(dimension_));
  // With a limit of 0 no elapsed time is too short, so the warm-up's model is dropped at once.
  releaseIfIdle(0);
}

ImageEncoder::~ImageEncoder() = default;

std::vector<float> ImageEncoder::embed(const PreparedImage& image) {
  std::optional<size_t> expected;
  if (dimension_ > 0) expected = dimension_;
  if (accelerator_ != Accelerator::cpu) {
    if (auto model = loadedAccelerated()) {
      try {
        std::vector<float> values;
        {
          // A lock of its own keeps accelerated runs one at a time without blocking isLoaded or
          // releaseIfIdle, which need lock_, for the length of a prediction.
          MutexLock one(predictLock_);
          values = model->predict(image.chw);
        }
        // Thrown inside the try on purpose of the flow: a wrong length is handled like a failed
        // prediction, and the picture goes on to ONNX below.
        if (expected && values.size() != *expected) throw EncoderError::badOutput("embedding has another length");
        l2Normalize(values);
        return values;
      } catch (const std::exception& e) {
        giveUpAccelerator(e.what());
      }
    }
  }
  std::shared_ptr<const ONNXModel> session = loadedSession();
  std::vector<float> values = session->run(session->inputName(), std::span<const float>(image.chw), kImageShape,
                                           session->outputName(), expected);
  l2Normalize(values);
  return values;
}

// Loading happens under lock_, so callers arriving together wait and share one session. lastUse_
// is stamped when a run asks for the model, not when the run ends.
std::shared_ptr<const ONNXModel> ImageEncoder::loadedSession() {
  MutexLock guard(lock_);
  lastUse_ = Clock::now();
  if (!session_) {
    session_ = std::make_shared<const ONNXModel>(
        env_, modelFile_, ONNXModel::Options{.threads = threads_, .deviceAllocatorForInitializers = true});
  }
  return session_;
}

std::optional<fs::path> ImageEncoder::acceleratedPackage() const {
  fs::path package = packageBeside(modelFile_);
  std::error_code ec;
  // With the error code overload a path that cannot be checked counts as absent instead of
  // throwing.
  if (!fs::exists(package, ec)) return std::nullopt;
  return package;
}

std::shared_ptr<AcceleratedModel> ImageEncoder::loadedAccelerated() {
  MutexLock guard(lock_);
  lastUse_ = Clock::now();
  if (acceleratorBroken_) return nullptr;
  if (accelerated_) return accelerated_;
  auto units = computeUnits(accelerator_);
  auto package = acceleratedPackage();
  // A missing package does not set acceleratorBroken_, so a later call looks again and can use a
  // package that has appeared since.
  if (!units || !package) return nullptr;
  std::error_code ec;
  fs::path cache = cacheDir_ ? *cacheDir_ : fs::temp_directory_path(ec) / "quorvin-coreml";
  try {
    makePrivateFolder(cache);
  } catch (const fs::filesystem_error&) {
    // The load below fails on a folder it cannot use and says so.
  }
  try {
    accelerated_ = AcceleratedModel::load(*package, cache, *units);
  } catch (const std::exception& e) {
    // lock_ is already held here, so this calls markAcceleratorBroken directly; giveUpAccelerator
    // is the entry for embed, which does not hold it.
    markAcceleratorBroken(e.what());
  }
  return accelerated_;
}

void ImageEncoder::giveUpAccelerator(const std::string& reason) {
  MutexLock guard(lock_);
  markAcceleratorBroken(reason);
}

void ImageEncoder::markAcceleratorBroken(const std::string& reason) {
  // Several runs may fail around the same time; the first reason is kept and logged, and later
  // ones change nothing.
  if (acceleratorBroken_) return;
  acceleratorBroken_ = true;
  brokenReason_ = reason;
  // Drops this encoder's reference; a prediction still running on another thread holds its own.
  accelerated_.reset();
  log("Core ML (" + std::string(rawValue(accelerator_)) + ") gagal, pakai ONNX di CPU: " + reason);
}

void ImageEncoder::releaseIfIdle(double seconds) {
  // The references are moved here under the lock and reset after it, so destroying a large model
  // does not hold up other threads.
  std::shared_ptr<const ONNXModel> session;
  std::shared_ptr<AcceleratedModel> accelerated;
  {
    MutexLock guard(lock_);
    if (!session_ && !accelerated_) return;
    if (secondsSince(lastUse_) < seconds) return;
    session = std::move(session_);
    accelerated = std::move(accelerated_);
  }
  // A run in progress keeps its own reference; the model goes when it ends.
  session.reset();
  accelerated.reset();
  // Asks the allocator to hand freed heap pages back to the system, which releasing the model
  // alone need not do.
  malloc_trim(0);
}

bool ImageEncoder::isLoaded() const {
  MutexLock guard(lock_);
  return session_ || accelerated_;
}

std::optional<std::string> ImageEncoder::fallbackReason() const {
  if (accelerator_ == Accelerator::cpu) return std::nullopt;
  {
    MutexLock guard(lock_);
    if (acceleratorBroken_) return brokenReason_;
  }
  // Looks at the disk after lock_ has been released; modelFile_ is const and needs no lock.
  if (!acceleratedPackage()) return "no " + packageBeside(modelFile_).string();
  return std::nullopt;
}

// ---- TextEncoder

TextEncoder::TextEncoder(fs::path modelFile, const fs::path& tokenizerDir)
    : env_(makeONNXEnvironment("quorvin.text")),
      modelFile_(std::move(modelFile)),
      tokenizer_(std::make_unique<sentencepiece::SentencePieceProcessor>()),
      lastUse_(Clock::now()) {
  fs::path file = tokenizerDir / "tokenizer.model";
  auto status = tokenizer_->Load(file.native());
  if (!status.ok()) throw TokenizerError("tokenizer " + file.string() + ": " + status.ToString());
}

// Defined here, where SentencePieceProcessor is a complete type, as the unique_ptr needs for
// deletion; the header just declares it.
TextEncoder::~TextEncoder() = default;

std::vector<int64_t> TextEncoder::tokenize(std::string_view text) const {
  std::string lower = lowercased(text);
  std::vector<int> pieces;
  auto status = tokenizer_->Encode(lower, &pieces);
  if (!status.ok()) throw TokenizerError("tokenizer: " + status.ToString());
  // Leaves room for eos: 70 pieces are cut to 63 and eos makes 64, while 3 pieces become 3 ids,
  // eos and 60 pads. The result is maxLength long in each case.
  if (pieces.size() >= static_cast<size_t>(maxLength)) pieces.resize(maxLength - 1);
  std::vector<int64_t> ids(pieces.begin(), pieces.end());
  ids.push_back(eos);
  ids.resize(maxLength, pad);
  return ids;
}

std::vector<float> TextEncoder::embed(std::string_view text, bool useTemplate) {
  std::string input(text);
  if (useTemplate) {
    // The query is inserted as text: nothing in it is read as a directive.
    input = captionTemplate();
    // Replaces the first "%@" and does not search again, so a "%@" inside the query survives as
    // text.
    if (size_t at = input.find("%@"); at != std::string::npos) input.replace(at, 2, text);
  }
  std::vector<int64_t> ids = tokenize(input);
  const int64_t shape[] = {1, static_cast<int64_t>(ids.size())};
  std::shared_ptr<const ONNXModel> session = loadedSession();
  // The expected length is read at this moment, so an image encoder built after this object still
  // sets it.
  std::vector<float> values =
      session->run("input_ids", std::span<const int64_t>(ids), shape, "embedding", static_cast<size_t>(embeddingDim()));
  l2Normalize(values);
  return values;
}

std::shared_ptr<const ONNXModel> TextEncoder::loadedSession() {
  MutexLock guard(lock_);
  lastUse_ = Clock::now();
  if (!session_) {
    session_ = std::make_shared<const ONNXModel>(
        env_, modelFile_, ONNXModel::Options{.deviceAllocatorForInitializers = true, .sleepBetweenRuns = true});
  }
  return session_;
}

void TextEncoder::releaseIfIdle(double seconds) {
  std::shared_ptr<const ONNXModel> session;
  {
    MutexLock guard(lock_);
    if (!session_ || secondsSince(lastUse_) < seconds) return;
    // Moved out under the lock and destroyed after it, as in the image encoder; a run in progress
    // keeps the session alive.
    session = std::move(session_);
  }
  session.reset();
  malloc_trim(0);
}

bool TextEncoder::isLoaded() const {
  MutexLock guard(lock_);
  return session_ != nullptr;
}

std::string TextEncoder::captionTemplate() const {
  // Returns a copy, so an embedding under way is unaffected when the template is replaced.
  MutexLock guard(lock_);
  return template_;
}

void TextEncoder::setCaptionTemplate(std::string text) {
  MutexLock guard(lock_);
  template_ = std::move(text);
}

}  // namespace quorvin

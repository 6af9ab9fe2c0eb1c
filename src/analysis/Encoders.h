#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/MediaPreprocess.h"
#include "analysis/ModelPaths.h"
#include "analysis/ONNXModel.h"
#include "platform/Mutex.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace quorvin {

class AcceleratedModel;

// The length of image and text embeddings: 768 until an image encoder is
// built, then the length of its warm-up embedding.
int embeddingDim();

// The image tower: a prepared picture becomes an L2-normalised embedding.
// The model loads on first use and is released when idle; runs share the
// loaded session without a lock, each holding its own reference.
// Locks: lock_ guards the loaded models, lastUse_ and the fall-back flag and reason; predictLock_ one accelerated run
// at a time.
class ImageEncoder {
 public:
  enum class Accelerator { cpu, ane, gpu, all };
  // Exact, case-sensitive "cpu", "ane", "gpu" or "all".
  static std::optional<Accelerator> acceleratorNamed(std::string_view rawValue);
  static std::string_view rawValue(Accelerator accelerator);
  // The accelerated runtime's compute-unit setting; absent for cpu.
  static std::optional<int> computeUnits(Accelerator accelerator);
  // QUORVIN_ACCEL, read now; cpu when unset or not one of the four names.
  static Accelerator acceleratorFromEnvironment();

  // Loads the model, embeds a black picture (which sets embeddingDim) and
  // releases it again. Throws ONNXError or EncoderError.
  ImageEncoder(std::filesystem::path modelFile, int threads, Accelerator accelerator,
               std::optional<std::filesystem::path> cacheDir);
  ~ImageEncoder();
  ImageEncoder(const ImageEncoder&) = delete;
  ImageEncoder& operator=(const ImageEncoder&) = delete;

  // Throws ONNXError or EncoderError::badOutput; accelerator failures never
  // reach the caller.
  std::vector<float> embed(const PreparedImage& image) QUORVIN_EXCLUDES(lock_);
  // Drops the loaded model when unused for at least that many seconds.
  void releaseIfIdle(double seconds) QUORVIN_EXCLUDES(lock_);
  bool isLoaded() const QUORVIN_EXCLUDES(lock_);
  Accelerator accelerator() const { return accelerator_; }
  // Why embeddings run on the CPU although the accelerator is not cpu: the
  // failure that made the encoder give it up, or the missing package. Absent
  // for a cpu encoder and while the accelerator serves (or may still, not
  // having been tried yet).
  std::optional<std::string> fallbackReason() const QUORVIN_EXCLUDES(lock_);

 private:
  std::shared_ptr<const ONNXModel> loadedSession() QUORVIN_EXCLUDES(lock_);
  std::shared_ptr<AcceleratedModel> loadedAccelerated() QUORVIN_EXCLUDES(lock_);
  std::optional<std::filesystem::path> acceleratedPackage() const;
  // Falls back to ONNX Runtime for good, with one log line.
  void giveUpAccelerator(const std::string& reason) QUORVIN_EXCLUDES(lock_);
  void markAcceleratorBroken(const std::string& reason) QUORVIN_REQUIRES(lock_);

  std::shared_ptr<Ort::Env> env_;
  const std::filesystem::path modelFile_;
  const int threads_;
  const Accelerator accelerator_;
  const std::optional<std::filesystem::path> cacheDir_;
  size_t dimension_ = 0;  // the warm-up embedding's length; 0 during the warm-up

  mutable Mutex lock_;
  std::shared_ptr<const ONNXModel> session_ QUORVIN_GUARDED_BY(lock_);
  std::shared_ptr<AcceleratedModel> accelerated_ QUORVIN_GUARDED_BY(lock_);
  std::chrono::steady_clock::time_point lastUse_ QUORVIN_GUARDED_BY(lock_);
  bool acceleratorBroken_ QUORVIN_GUARDED_BY(lock_) = false;
  std::string brokenReason_ QUORVIN_GUARDED_BY(lock_);
  Mutex predictLock_;
};

// The tokenizer folder could not be loaded.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text tower: a search text becomes an L2-normalised embedding in the
// image embeddings' space. The tokenizer loads with the encoder; the model
// on first use, released when idle. Tokenising and runs take no lock.
// Locks: lock_ guards session_, lastUse_ and template_.
class TextEncoder {
 public:
  static constexpr int maxLength = 64;
  static constexpr int64_t eos = 1;
  static constexpr int64_t pad = 0;

  // Loads "tokenizer.model" from the folder (not the model). Throws
  // ONNXError, or TokenizerError when the tokenizer cannot be loaded.
  TextEncoder(std::filesystem::path modelFile, const std::filesystem::path& tokenizerDir);
  ~TextEncoder();
  TextEncoder(const TextEncoder&) = delete;
  TextEncoder& operator=(const TextEncoder&) = delete;

  // Lower-cased, encoded without special tokens, cut to 63 ids, then eos,
  // then pad up to maxLength.
  std::vector<int64_t> tokenize(std::string_view text) const;
  // With useTemplate, the text first takes the place of "%@" in the caption
  // template. Throws ONNXError or EncoderError::badOutput.
  std::vector<float> embed(std::string_view text, bool useTemplate) QUORVIN_EXCLUDES(lock_);
  void releaseIfIdle(double seconds) QUORVIN_EXCLUDES(lock_);
  bool isLoaded() const QUORVIN_EXCLUDES(lock_);

  // "sebuah foto %@" at first.
  std::string captionTemplate() const QUORVIN_EXCLUDES(lock_);
  void setCaptionTemplate(std::string text) QUORVIN_EXCLUDES(lock_);

 private:
  std::shared_ptr<const ONNXModel> loadedSession() QUORVIN_EXCLUDES(lock_);

  std::shared_ptr<Ort::Env> env_;
  const std::filesystem::path modelFile_;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> tokenizer_;

  mutable Mutex lock_;
  std::shared_ptr<const ONNXModel> session_ QUORVIN_GUARDED_BY(lock_);
  std::chrono::steady_clock::time_point lastUse_ QUORVIN_GUARDED_BY(lock_);
  std::string template_ QUORVIN_GUARDED_BY(lock_) = "sebuah foto %@";
};

}  // namespace quorvin

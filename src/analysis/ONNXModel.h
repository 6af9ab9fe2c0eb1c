#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ort {
struct Env;
struct Session;
}  // namespace Ort

namespace quorvin {

// A failure of ONNX Runtime itself (environment, options, session, run), or a
// model file it cannot use; carries the runtime's message.
class ONNXError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model gave an output the encoders cannot use.
class EncoderError : public std::runtime_error {
 public:
  static EncoderError badOutput(const std::string& text) { return EncoderError(text); }
  // The case's own text, without the "unexpected model output: " prefix.
  const std::string& text() const { return text_; }

 private:
  explicit EncoderError(const std::string& text)
      : std::runtime_error("unexpected model output: " + text), text_(text) {}
  std::string text_;
};

// Divides every element by the root of the sum of squares (accumulated in
// float, in order) plus 1e-8; an all-zero vector stays zero.
void l2Normalize(std::vector<float>& vector);

// An ONNX Runtime environment logging at warning level. Sessions keep their
// environment alive.
std::shared_ptr<Ort::Env> makeONNXEnvironment(const char* name);

// One loaded model on ONNX Runtime's CPU provider, with its first input and
// output names. Runs may go on from several threads at once; no lock needed.
class ONNXModel {
 public:
  struct Options {
    int threads = 0;  // intra-op threads; 0 or less leaves the runtime's default
    bool deviceAllocatorForInitializers = false;
    // Intra-op workers wait asleep for the next run instead of spinning on
    // their processor, so runs from several threads at once leave the
    // processors to the work beside them.
    bool sleepBetweenRuns = false;
  };

  // Loads the file with all graph optimisations. Throws ONNXError, also for
  // a model that declares no input or no output.
  ONNXModel(std::shared_ptr<Ort::Env> env, const std::filesystem::path& file, const Options& options);
  ~ONNXModel();
  ONNXModel(const ONNXModel&) = delete;
  ONNXModel& operator=(const ONNXModel&) = delete;

  const std::string& inputName() const { return inputNames_.front(); }
  const std::string& outputName() const { return outputNames_.front(); }
  bool hasOutput(const std::string& name) const;

  // Runs the model on one tensor (a copy of data, with that shape) fed to
  // `input`, and returns the output `output` as floats. Throws ONNXError
  // from the runtime, and EncoderError::badOutput when the model has no such
  // output ("missing <output>"), the output is not a float32 tensor, or its
  // length differs from `expectedLength` when one is given.
  std::vector<float> run(const std::string& input, std::span<const float> data, std::span<const int64_t> shape,
                         const std::string& output, std::optional<size_t> expectedLength) const;
  std::vector<float> run(const std::string& input, std::span<const int64_t> data, std::span<const int64_t> shape,
                         const std::string& output, std::optional<size_t> expectedLength) const;

 private:
  template <class T>
  std::vector<float> runTensor(const std::string& input, std::span<const T> data, std::span<const int64_t> shape,
                               const std::string& output, std::optional<size_t> expectedLength) const;

  std::shared_ptr<Ort::Env> env_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;
};

}  // namespace quorvin

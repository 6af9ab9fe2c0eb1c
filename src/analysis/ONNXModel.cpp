/*
 * Wraps ONNX Runtime so that callers pass spans and get float vectors back. The constructor loads
 * a session and records its input and output names; both run overloads then lead to one template
 * that checks the output before copying it out. Runs only read the members, which do not change
 * after construction.
 */
#include "analysis/ONNXModel.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>

namespace quorvin {

namespace {

// Runs a call into ONNX Runtime, turning its exception into ours.
template <class F>
auto ort(F&& call) -> decltype(call()) {
  try {
    // Returning the call's result directly also works for a lambda that returns nothing, as the
    // one in the constructor does.
    return call();
  } catch (const Ort::Exception& e) {
    throw ONNXError(e.what());
  }
}

const char* typeName(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    default:
      return "another type";
  }
}

}  // namespace

void l2Normalize(std::vector<float>& vector) {
  float sum = 0;
  for (float v : vector) sum += v * v;
  // The small term avoids dividing by zero for an all-zero vector and vanishes in float for
  // ordinary lengths: {3, 4} gives n = 5 and becomes {0.6, 0.8}.
  float n = std::sqrt(sum) + 1e-8f;
  for (float& v : vector) v /= n;
}

std::shared_ptr<Ort::Env> makeONNXEnvironment(const char* name) {
  return ort([&] { return std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, name); });
}

ONNXModel::ONNXModel(std::shared_ptr<Ort::Env> env, const std::filesystem::path& file, const Options& options)
    : env_(std::move(env)) {
  ort([&] {
    Ort::SessionOptions so;
    so.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    if (options.threads > 0) so.SetIntraOpNumThreads(options.threads);
    if (options.sleepBetweenRuns) so.AddConfigEntry("session.intra_op.allow_spinning", "0");
    if (options.deviceAllocatorForInitializers) {
      try {
        so.AddConfigEntry("session.use_device_allocator_for_initializers", "1");
      } catch (const Ort::Exception&) {
        // Only a memory hint, not worth a line: a runtime that refuses it still runs the model.
      }
    }
    // The session takes its options at creation, so every setting has to be made before this line.
    session_ = std::make_unique<Ort::Session>(*env_, file.c_str(), so);
    Ort::AllocatorWithDefaultOptions allocator;
    // The runtime hands out each name in an owning pointer that frees it at the end of the
    // statement; the vector keeps its own string copy.
    for (size_t i = 0, n = session_->GetInputCount(); i < n; ++i)
      inputNames_.emplace_back(session_->GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0, n = session_->GetOutputCount(); i < n; ++i)
      outputNames_.emplace_back(session_->GetOutputNameAllocated(i, allocator).get());
  });
  // inputName() and outputName() call front(), which is undefined on an empty vector, so a
  // constructed model must have at least one of each.
  if (inputNames_.empty()) throw ONNXError("model has no input: " + file.string());
  if (outputNames_.empty()) throw ONNXError("model has no output: " + file.string());
}

// Defaulted here, where Ort::Session is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it. Members die in reverse order, so the session goes
// before the environment it uses.
ONNXModel::~ONNXModel() = default;

bool ONNXModel::hasOutput(const std::string& name) const {
  return std::find(outputNames_.begin(), outputNames_.end(), name) != outputNames_.end();
}

std::vector<float> ONNXModel::run(const std::string& input, std::span<const float> data, std::span<const int64_t> shape,
                                  const std::string& output, std::optional<size_t> expectedLength) const {
  return runTensor(input, data, shape, output, expectedLength);
}

std::vector<float> ONNXModel::run(const std::string& input, std::span<const int64_t> data,
                                  std::span<const int64_t> shape, const std::string& output,
                                  std::optional<size_t> expectedLength) const {
  return runTensor(input, data, shape, output, expectedLength);
}

// T comes from the span, float or int64_t, and fixes the tensor's element type. The shape must fit
// the data: {1, 3, 2, 2} needs 12 elements.
template <class T>
std::vector<float> ONNXModel::runTensor(const std::string& input, std::span<const T> data,
                                        std::span<const int64_t> shape, const std::string& output,
                                        std::optional<size_t> expectedLength) const {
  // Checked before the run, so an unknown output is reported as EncoderError and not as the
  // runtime's own failure.
  if (!hasOutput(output)) throw EncoderError::badOutput("missing " + output);
  // CreateTensor wraps this buffer without copying and wants a mutable pointer, so the copy must
  // outlive the Run call; that is why it sits outside the lambda.
  std::vector<T> copy(data.begin(), data.end());
  std::vector<Ort::Value> results = ort([&] {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<T>(memory, copy.data(), copy.size(), shape.data(), shape.size());
    const char* inputNames[] = {input.c_str()};
    const char* outputNames[] = {output.c_str()};
    return session_->Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, outputNames, 1);
  });
  if (results.empty() || !results.front()) throw EncoderError::badOutput("missing " + output);
  const Ort::Value& value = results.front();
  if (!value.IsTensor()) throw EncoderError::badOutput(output + " is not a tensor");
  auto info = value.GetTensorTypeAndShapeInfo();
  // GetTensorData does not convert elements, so reading another type as float would give
  // meaningless numbers.
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw EncoderError::badOutput(output + " is " + typeName(info.GetElementType()) + ", not float32");
  size_t count = info.GetElementCount();
  // Without an expected length any count is accepted, zero included.
  if (expectedLength && count != *expectedLength)
    throw EncoderError::badOutput(output + " has " + std::to_string(count) + " values, not " +
                                  std::to_string(*expectedLength));
  const float* values = value.GetTensorData<float>();
  // The values belong to results, which is destroyed on return, so they are copied out.
  return std::vector<float>(values, values + count);
}

}  // namespace quorvin

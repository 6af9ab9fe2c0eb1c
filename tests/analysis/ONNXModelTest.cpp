// The shared ONNX Runtime piece on the generated models: names, runs on
// float and int64 tensors, and the output checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/ONNXModel.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// Each call constructs a new ONNXModel limited to one thread, so no test inherits a model from
// another.
std::shared_ptr<ONNXModel> load(const fs::path& file) {
  return std::make_shared<ONNXModel>(makeONNXEnvironment("test"), file, ONNXModel::Options{.threads = 1});
}

TEST(ONNXModel, RunsFloatAndIntegerInputsByName) {
  auto face = load(test::modelsDir() / "face_embed.onnx");
  EXPECT_EQ(face->inputName(), "data");
  EXPECT_EQ(face->outputName(), "features");
  const int64_t faceShape[] = {1, 3, 112, 112};
  std::vector<float> pixels(3 * 112 * 112, 0.5f);
  // The 3 × 112 × 112 = 37632 pixels match the product of faceShape. The last argument makes run()
  // itself check for 512 values.
  std::vector<float> out = face->run("data", std::span<const float>(pixels), faceShape, "features", 512);
  ASSERT_EQ(out.size(), 512u);
  // Every block mean is 0.5: out[j] = 0.5 × the sum of sin(0.23 i - 0.05 j + 1) over 147 inputs.
  for (int j : {0, 100, 511}) {
    double want = 0;
    // Each sine is rounded to float before it enters the double sum.
    for (int i = 0; i < 147; ++i) want += 0.5 * static_cast<float>(std::sin(0.23 * i - 0.05 * j + 1.0));
    EXPECT_NEAR(out[j], want, 1e-4) << j;
  }

  auto text = load(test::modelsDir() / "siglip2_text_q.onnx");
  EXPECT_EQ(text->inputName(), "input_ids");
  EXPECT_EQ(text->outputName(), "embedding");
  // Negative and huge ids are valid rows too.
  std::vector<int64_t> ids(64, -5);
  // 2^40 does not fit in 32 bits. The conversion comes before the shift because shifting a 32-bit
  // int by 40 is undefined.
  ids[3] = int64_t(1) << 40;
  const int64_t textShape[] = {1, 64};
  // With std::nullopt run() is given no expected count, so the test checks the 768 itself.
  EXPECT_EQ(text->run("input_ids", std::span<const int64_t>(ids), textShape, "embedding", std::nullopt).size(), 768u);
}

TEST(ONNXModel, ChecksWhatItIsAskedFor) {
  auto face = load(test::modelsDir() / "face_embed.onnx");
  const int64_t shape[] = {1, 3, 112, 112};
  std::vector<float> pixels(3 * 112 * 112, 0.0f);
  // Turns each outcome into a string, so one comparison covers both the kind of exception and, for
  // EncoderError, its exact text. The text of an ONNXError is not compared.
  auto message = [&](const std::string& input, const std::string& output, std::optional<size_t> expected,
                     std::span<const float> data) -> std::string {
    try {
      face->run(input, data, shape, output, expected);
      return "no error";
    } catch (const EncoderError& e) {
      return std::string("encoder: ") + e.what();
    } catch (const ONNXError&) {
      return "runtime";
    }
  };
  EXPECT_EQ(message("data", "embedding", 512, pixels), "encoder: unexpected model output: missing embedding");
  EXPECT_EQ(message("data", "features", 128, pixels),
            "encoder: unexpected model output: features has 512 values, not 128");
  EXPECT_EQ(message("pixels", "features", 512, pixels), "runtime");
  // Ten values cannot fill a shape that needs 37632.
  std::vector<float> tooFew(10, 0.0f);
  EXPECT_EQ(message("data", "features", 512, tooFew), "runtime");
  EXPECT_TRUE(face->hasOutput("features"));
  // "data" is an input name, so hasOutput() must look at outputs alone.
  EXPECT_FALSE(face->hasOutput("data"));
}

TEST(ONNXModel, NormalisesLikeEveryEmbedding) {
  // The length is sqrt(9 + 16) = 5, which gives 3/5 and 4/5.
  std::vector<float> v = {3, 4};
  l2Normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  std::vector<float> zero(5, 0.0f), empty;
  // A zero vector has length 0, and dividing by it would give NaN, so it must come back unchanged.
  l2Normalize(zero);
  l2Normalize(empty);
  EXPECT_EQ(zero, std::vector<float>(5, 0.0f));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace quorvin

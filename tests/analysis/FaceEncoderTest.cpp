// The face encoder on the generated face model: the embedding against an
// independent computation, its unit length, crops of another size, runs from
// several threads, and models or pictures it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "analysis/Faces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

fs::path faceModel() { return test::modelsDir() / "face_embed.onnx"; }

// A crop whose 16 × 16 block means all differ.
Image crop(int seed, int side = 112) {
  Image im(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      uint8_t* p = im.pixel(x, y);
      p[0] = static_cast<uint8_t>((x * 2 + seed * 50) % 256);
      p[1] = static_cast<uint8_t>((y * 3 + seed * 20) % 256);
      p[2] = static_cast<uint8_t>((x * y / 40 + seed * 7) % 256);
    }
  return im;
}

// The fixture model by hand: channels scaled to -1..1, 16 × 16 block means,
// a matrix of sin(0.23 i - 0.05 j + 1.0), then unit length.
std::vector<float> expectedEmbedding(const Image& im) {
  std::vector<double> pooled(147, 0.0);
  for (int y = 0; y < 112; ++y)
    for (int x = 0; x < 112; ++x)
      for (int c = 0; c < 3; ++c) pooled[c * 49 + (y / 16) * 7 + x / 16] += (im.pixel(x, y)[c] - 127.5) / 127.5 / 256.0;
  std::vector<double> out(512, 0.0);
  for (int j = 0; j < 512; ++j)
    for (int i = 0; i < 147; ++i) out[j] += pooled[i] * static_cast<float>(std::sin(0.23 * i - 0.05 * j + 1.0));
  return test::unitLength(out);
}

TEST(FaceEncoder, EmbedsAsTheModelComputesAtUnitLength) {
  FaceEncoder encoder(faceModel());
  for (int seed : {0, 1, 2}) {
    Image im = crop(seed);
    std::vector<float> e = encoder.embed(im);
    ASSERT_EQ(e.size(), 512u);
    EXPECT_NEAR(test::length(e), 1.0, 1e-5);
    EXPECT_LT(test::maxDifference(e, expectedEmbedding(im)), 2e-5f) << seed;
  }
}

TEST(FaceEncoder, DrawsACropOfAnotherSizeIntoTheModelsSquare) {
  FaceEncoder encoder(faceModel());
  // Flat colours look the same at any size.
  Image small(56, 56), large(224, 168);
  for (Image* im : {&small, &large})
    for (size_t i = 0; i < im->rgb.size(); i += 3) {
      im->rgb[i] = 200;
      im->rgb[i + 1] = 90;
      im->rgb[i + 2] = 30;
    }
  Image exact = resized(small, 112, 112);
  std::vector<float> expected = expectedEmbedding(exact);
  EXPECT_LT(test::maxDifference(encoder.embed(small), expected), 2e-5f);
  EXPECT_LT(test::maxDifference(encoder.embed(large), expected), 2e-5f);
}

TEST(FaceEncoder, RunsFromSeveralThreadsAtOnce) {
  FaceEncoder encoder(faceModel());
  const Image images[] = {crop(0), crop(1), crop(2), crop(3)};
  std::vector<std::vector<float>> alone;
  for (const Image& im : images) alone.push_back(encoder.embed(im));
  int failures = test::runConcurrently(
      4, 25, [&](int thread, int) { return encoder.embed(images[thread]) == alone[thread]; },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  EXPECT_EQ(failures, 0);
}

TEST(FaceEncoder, RefusesModelsAndPicturesItCannotUse) {
  const fs::path models = test::modelsDir();
  // Models that cannot even be loaded.
  for (const fs::path& file : {models / "bad/no_outputs.onnx", models / "bad/no_inputs.onnx", models / "none.onnx"})
    EXPECT_THROW(FaceEncoder{file}, ONNXError) << file;

  // A model that takes another input size fails in the runtime.
  FaceEncoder imageModel(models / "siglip2_image.onnx");
  EXPECT_THROW(imageModel.embed(crop(0)), ONNXError);

  // No picture to draw: the crop cannot be made.
  FaceEncoder encoder(faceModel());
  try {
    encoder.embed(Image());
    ADD_FAILURE() << "an empty picture was embedded";
  } catch (const EncoderError& e) {
    EXPECT_EQ(e.text(), "face context");
    EXPECT_STREQ(e.what(), "unexpected model output: face context");
  }
}

}  // namespace
}  // namespace quorvin

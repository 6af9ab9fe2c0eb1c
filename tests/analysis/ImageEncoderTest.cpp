// The image encoder on the generated tiny models through ONNX Runtime: the
// embedding against an independent computation, warm-up, refused outputs,
// idle release under load and the accelerator fall-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "analysis/Encoders.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using Accelerator = ImageEncoder::Accelerator;
using test::StderrCapture;

// Values in one colour plane. The cast comes before the multiplication so that the product and the
// offsets built on it are size_t; plane c of chw starts at c * kPlane.
constexpr size_t kPlane = static_cast<size_t>(clipSide) * clipSide;

fs::path imageModel() { return test::modelsDir() / "siglip2_image.onnx"; }
fs::path badModel(const std::string& name) { return test::modelsDir() / "bad" / (name + ".onnx"); }

// A picture whose block means all differ.
PreparedImage sample(int seed) {
  // Neither side equals the other or clipSide, so the picture has to be rescaled to the square on
  // the way to the model.
  Image im(300, 200);
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      uint8_t* p = im.pixel(x, y);
      // The seed shifts the pattern and the remainder wraps it: with seed 1, x = 255 gives 295 %
      // 256 = 39. Different seeds therefore give pictures with different embeddings to compare.
      p[0] = static_cast<uint8_t>((x + seed * 40) % 256);
      p[1] = static_cast<uint8_t>((y * 2 + seed * 15) % 256);
      p[2] = static_cast<uint8_t>((x * y / 50 + seed) % 256);
    }
  return prepareImage(im);
}

// The fixture model worked out by hand: 32 × 32 block means, a matrix with
// the weights sin(0.37 i + 0.11 j + 0.5) and the bias 0.01 cos(j), then L2.
std::vector<float> expectedEmbedding(const PreparedImage& image) {
  // 192 is 3 channels of 8 × 8 blocks. Channel 1, y = 40, x = 70 falls into 1 * 64 + 1 * 8 + 2 =
  // 74.
  std::vector<double> pooled(192, 0.0);
  // Each block has 32 * 32 = 1024 pixels, so dividing every value by 1024 while adding turns the
  // sum into the mean.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < clipSide; ++y)
      for (int x = 0; x < clipSide; ++x)
        pooled[c * 64 + (y / 32) * 8 + x / 32] += image.chw[c * kPlane + y * clipSide + x] / 1024.0;
  std::vector<double> out(768);
  for (int j = 0; j < 768; ++j) {
    // Bias and weights are rounded to float before use, while the sums stay in double, so little
    // rounding error is added on this side of the comparison.
    out[j] = static_cast<float>(0.01 * std::cos(j));
    for (int i = 0; i < 192; ++i) out[j] += pooled[i] * static_cast<float>(std::sin(0.37 * i + 0.11 * j + 0.5));
  }
  return test::unitLength(out);
}

TEST(ImageEncoder, EmbedsAsTheModelComputesAndNormalises) {
  ImageEncoder encoder(imageModel(), 2, Accelerator::cpu, std::nullopt);
  // Constructing the encoder already sets embeddingDim(), yet leaves nothing loaded. The first
  // embed() loads the model, which the last check of this test confirms.
  EXPECT_FALSE(encoder.isLoaded());
  EXPECT_EQ(embeddingDim(), 768);
  EXPECT_EQ(encoder.accelerator(), Accelerator::cpu);
  for (int seed : {0, 1, 2}) {
    PreparedImage image = sample(seed);
    std::vector<float> e = encoder.embed(image);
    EXPECT_NEAR(test::length(e), 1.0, 1e-5);
    // The tolerance leaves room for float32 arithmetic in the runtime against the double sums of
    // the expected vector.
    EXPECT_LT(test::maxDifference(e, expectedEmbedding(image)), 2e-5f);
  }
  EXPECT_TRUE(encoder.isLoaded());
}

TEST(ImageEncoder, AllZeroOutputStaysZero) {
  ImageEncoder encoder(badModel("image_zero"), 0, Accelerator::cpu, std::nullopt);
  // A zero vector has length 0, so dividing by its length would give NaN. It has to come back
  // unchanged instead.
  std::vector<float> e = encoder.embed(sample(1));
  ASSERT_EQ(e.size(), 768u);
  for (float v : e) ASSERT_EQ(v, 0.0f);
}

TEST(ImageEncoder, WarmUpTakesTheLengthFromTheModel) {
  // This model gives 576 values for black and 768 for white.
  {
    // The inner scope ends this encoder before the next one is made. embeddingDim() takes no
    // encoder and so is shared: the second construction must replace 576 by 768.
    ImageEncoder encoder(badModel("image_varying"), 1, Accelerator::cpu, std::nullopt);
    EXPECT_EQ(embeddingDim(), 576);
    EXPECT_FALSE(encoder.isLoaded());
    // Built by hand instead of through prepareImage, so the planes hold exactly the values this
    // model reacts to.
    PreparedImage black;
    black.pixelBuffer = Image(clipSide, clipSide);
    black.chw.assign(3 * kPlane, 0.0f);
    EXPECT_EQ(encoder.embed(black).size(), 576u);
    // Only chw turns white while pixelBuffer stays black, so the refusal also shows that the CPU
    // run reads chw. The length fixed at construction is the limit: 768 values no longer fit 576.
    PreparedImage white = black;
    white.chw.assign(3 * kPlane, 1.0f);
    try {
      encoder.embed(white);
      ADD_FAILURE() << "a longer output was accepted";
    } catch (const EncoderError& e) {
      EXPECT_STREQ(e.what(), "unexpected model output: image_embeds has 768 values, not 576");
    }
  }
  ImageEncoder encoder(imageModel(), 1, Accelerator::cpu, std::nullopt);
  EXPECT_EQ(embeddingDim(), 768);
}

TEST(ImageEncoder, RefusesModelsItCannotUse) {
  struct Case {
    std::string model;
    bool encoderError;  // else a runtime error
    std::string message;
  };
  std::vector<Case> cases = {
      {"image_double", true, "unexpected model output: image_embeds is float64, not float32"},
      {"image_int64", true, "unexpected model output: image_embeds is int64, not float32"},
      {"image_sequence", true, "unexpected model output: image_embeds is not a tensor"},
      {"no_inputs", false, "model has no input"},
      {"no_outputs", false, "model has no output"},
      {"missing", false, "missing.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    try {
      // Construction itself must throw, because the warm-up loads and runs the model. An unusable
      // file is thus reported before the first picture arrives.
      ImageEncoder encoder(badModel(c.model), 1, Accelerator::cpu, std::nullopt);
      ADD_FAILURE() << "the model was accepted";
    } catch (const EncoderError& e) {
      EXPECT_TRUE(c.encoderError) << e.what();
      // c.message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    } catch (const ONNXError& e) {
      EXPECT_FALSE(c.encoderError) << e.what();
      // The runtime may put its own words around the message, and the folder part of the path
      // varies, so only a fragment is required.
      EXPECT_THAT(e.what(), testing::HasSubstr(c.message));
    }
  }
}

TEST(ImageEncoder, IdleReleaseOnlyAfterTheIdleTime) {
  ImageEncoder encoder(imageModel(), 1, Accelerator::cpu, std::nullopt);
  encoder.releaseIfIdle(0);  // nothing loaded: nothing happens
  EXPECT_FALSE(encoder.isLoaded());
  PreparedImage image = sample(3);
  std::vector<float> first = encoder.embed(image);
  // The argument is in seconds. The model was used a moment ago, so an hour of idle time has not
  // passed and it stays loaded.
  encoder.releaseIfIdle(3600);
  EXPECT_TRUE(encoder.isLoaded());
  // 60 ms is longer than the 0.05 s asked for below, and sleep_for never wakes early by the steady
  // clock, so the limit has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  encoder.releaseIfIdle(0.05);
  EXPECT_FALSE(encoder.isLoaded());
  // Loads again on the next use, with the same result.
  EXPECT_EQ(encoder.embed(image), first);
  EXPECT_TRUE(encoder.isLoaded());
}

TEST(ImageEncoder, ReleaseNeverDisturbsRunsOnOtherThreads) {
  ImageEncoder encoder(imageModel(), 1, Accelerator::cpu, std::nullopt);
  std::vector<PreparedImage> images = {sample(0), sample(1), sample(2), sample(3)};
  // The reference vectors are made one after another, before any release or parallel run can
  // influence them.
  std::vector<std::vector<float>> want;
  for (const auto& im : images) want.push_back(encoder.embed(im));

  std::atomic<int> releases{0};
  int failures = test::runConcurrently(
      6, 25,
      [&](int thread, int round) {
        // Spreads the pictures over threads and rounds: thread 5 in round 2 takes (5 + 2) % 4 = 3.
        // Neighbouring threads work on different pictures, so a result handed to the wrong thread
        // would show.
        size_t k = (thread + round) % images.size();
        return test::maxDifference(encoder.embed(images[k]), want[k]) <= 1e-6f;
      },
      test::releasingOften(encoder, releases));
  EXPECT_EQ(failures, 0);
  // Without at least one release during the runs the check above would prove nothing.
  EXPECT_GT(releases, 0);
}

// A model folder with an accelerated package beside the model.
struct PackagedModel {
  // Must stay above model, whose initialiser uses it: members are initialised in the order of
  // declaration.
  test::TempDir dir;
  fs::path model = dir / "siglip2_image.onnx";
  explicit PackagedModel(bool withPackage = true) {
    fs::copy_file(imageModel(), model);
    // An empty folder of this name is enough, as the tests depend on the package being present and
    // not on its content.
    if (withPackage) fs::create_directories(dir / "siglip2_image.mlpackage");
  }
};

TEST(ImageEncoder, FallsBackToTheCpuWithOneLine) {
  // The fall-back runs the same model on the CPU, so its results are compared exactly with this
  // vector.
  std::vector<float> want = ImageEncoder(imageModel(), 1, Accelerator::cpu, std::nullopt).embed(sample(2));
  for (Accelerator accelerator : {Accelerator::ane, Accelerator::gpu, Accelerator::all}) {
    std::string name(ImageEncoder::rawValue(accelerator));
    SCOPED_TRACE(name);
    PackagedModel folder;
    // Starts before the encoder is made, since the warm-up may already print the line.
    StderrCapture capture;
    {
      ImageEncoder encoder(folder.model, 1, accelerator, folder.dir / "cache");
      EXPECT_FALSE(encoder.isLoaded());
      // The warm-up tried the accelerator already.
      EXPECT_EQ(encoder.fallbackReason(), "Core ML is not available on Linux");
      std::vector<std::thread> threads;
      std::atomic<int> wrong{0};
      // Four threads with three runs each make twelve uses after the failed attempt, which must
      // neither repeat the message nor change a result.
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          for (int i = 0; i < 3; ++i)
            if (encoder.embed(sample(2)) != want) ++wrong;
        });
      for (auto& t : threads) t.join();
      EXPECT_EQ(wrong, 0);
    }
    // Comparing the whole output, not a part of it, is what proves that the line appears exactly
    // once.
    EXPECT_EQ(capture.finish(),
              "[agent] Core ML (" + name + ") gagal, pakai ONNX di CPU: Core ML is not available on Linux\n");
    EXPECT_TRUE(fs::is_directory(folder.dir / "cache"));
  }
}

TEST(ImageEncoder, AcceleratorTouchedOnlyWhenAskedForAndPackaged) {
  test::TempDir tmp;
  // Moves the temporary folder into this test's own, so that the default cache folder can be
  // checked without touching a real one.
  test::ScopedEnv scoped("TMPDIR", tmp.path().c_str());
  // cpu with a package: silent, no cache folder.
  {
    PackagedModel folder;
    StderrCapture capture;
    ImageEncoder encoder(folder.model, 1, Accelerator::cpu, folder.dir / "cache");
    encoder.embed(sample(0));
    EXPECT_EQ(encoder.fallbackReason(), std::nullopt) << "nothing to fall back from";
    EXPECT_EQ(capture.finish(), "");
    EXPECT_FALSE(fs::exists(folder.dir / "cache"));
  }
  // ane without a package: silent; the package is looked for on each use.
  PackagedModel folder(false);
  StderrCapture capture;
  ImageEncoder encoder(folder.model, 1, Accelerator::ane, std::nullopt);
  encoder.embed(sample(0));
  // With no package to load, the cache folder is not created either.
  EXPECT_FALSE(fs::exists(tmp / "quorvin-coreml"));
  EXPECT_EQ(encoder.fallbackReason(), "no " + (folder.dir / "siglip2_image.mlpackage").string());
  fs::create_directories(folder.dir / "siglip2_image.mlpackage");
  // The reason follows the present state of the folder: once the package exists, the old "no ..."
  // answer is dropped, and a new reason appears only after the next embed() has tried it.
  EXPECT_EQ(encoder.fallbackReason(), std::nullopt) << "not tried yet";
  encoder.embed(sample(0));
  EXPECT_EQ(encoder.fallbackReason(), "Core ML is not available on Linux");
  encoder.embed(sample(0));
  // The capture has run since construction, so a match at the very start also shows that the uses
  // without a package printed nothing.
  EXPECT_THAT(capture.finish(), testing::StartsWith("[agent] Core ML (ane) gagal, pakai ONNX di CPU: "));
  // Without a cache folder of its own it uses one in the temporary folder.
  EXPECT_TRUE(fs::is_directory(tmp / "quorvin-coreml"));
}

}  // namespace
}  // namespace quorvin

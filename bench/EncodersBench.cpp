// Image preparation of a 12 MP JPEG and HEIC against libvips' own 512 px
// thumbnail of the same file (the floor), and the per-call cost of the
// encoders on the tiny generated models.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <filesystem>

#include "BenchSupport.h"
#include "analysis/Encoders.h"
#include "analysis/MediaPreprocess.h"
#include "platform/ImageDecoder.h"

namespace {

namespace fs = std::filesystem;

using quorvin::bench::mustRun;

// Pictures and models made once, removed at exit.
struct Scratch {
  quorvin::bench::TempDir temp;
  // A reference into temp, which therefore has to be declared, and so constructed, first.
  const fs::path& dir = temp.path();
  Scratch() {
    // 4000 x 3000 is 12 megapixels; the fixed seed keeps the picture the same from run to run.
    mustRun({"/usr/bin/convert", "-seed", "7", "-size", "4000x3000", "plasma:fractal", "-quality", "90",
             (dir / "photo.jpg").string()});
    // Made from the JPEG, so both formats are measured on the same picture.
    mustRun({"/usr/bin/convert", (dir / "photo.jpg").string(), (dir / "photo.heic").string()});
    quorvin::bench::makeModels(dir / "models");
  }
};

// The first call runs the tools. Every benchmark calls this before its loop, which keeps that time
// out of the figures.
const Scratch& scratch() {
  static Scratch s;
  return s;
}

void BM_PrepareImage(benchmark::State& state, const char* name) {
  fs::path file = scratch().dir / name;
  for (auto _ : state) benchmark::DoNotOptimize(quorvin::prepareImage(file));
}
BENCHMARK_CAPTURE(BM_PrepareImage, jpeg, "photo.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrepareImage, heic, "photo.heic")->Unit(benchmark::kMillisecond);

// The floor: vips' thumbnail at 512 px into memory, nothing else.
void BM_VipsThumbnail(benchmark::State& state, const char* name) {
  fs::path file = scratch().dir / name;
  // libvips has to be started before it is called directly, also when this benchmark is run alone.
  quorvin::initImageLibrary();
  for (auto _ : state) {
    VipsImage* out = nullptr;
    // Fits the picture into 512 x 512 without enlarging it: 4000 x 3000 becomes 512 x 384. The
    // closing nullptr ends the option list.
    if (vips_thumbnail(file.c_str(), &out, 512, "height", 512, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
      state.SkipWithError("thumbnail failed");
      break;
    }
    size_t size = 0;
    // libvips works lazily, so most of the decoding and shrinking happens here, when the pixels
    // are asked for.
    void* memory = vips_image_write_to_memory(out, &size);
    benchmark::DoNotOptimize(memory);
    // The buffer and the image belong to the caller; kept, they would pile up with each iteration.
    g_free(memory);
    g_object_unref(out);
  }
}
BENCHMARK_CAPTURE(BM_VipsThumbnail, jpeg, "photo.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VipsThumbnail, heic, "photo.heic")->Unit(benchmark::kMillisecond);

void BM_ImageEmbed(benchmark::State& state) {
  quorvin::ImageEncoder encoder(scratch().dir / "models/siglip2_image.onnx", 2, quorvin::ImageEncoder::Accelerator::cpu,
                                std::nullopt);
  // Prepared once, so the loop times the encoder without decoding or resizing.
  quorvin::PreparedImage image = quorvin::prepareImage(scratch().dir / "photo.jpg");
  for (auto _ : state) benchmark::DoNotOptimize(encoder.embed(image));
}
BENCHMARK(BM_ImageEmbed)->Unit(benchmark::kMicrosecond);

void BM_TextEmbed(benchmark::State& state) {
  // Loading the model and the tokenizer stays outside the loop, which times the embed call alone.
  quorvin::TextEncoder encoder(scratch().dir / "models/siglip2_text_q.onnx",
                               scratch().dir / "models/siglip2_tokenizer");
  for (auto _ : state) benchmark::DoNotOptimize(encoder.embed("anjing bermain di pantai", true));
}
BENCHMARK(BM_TextEmbed)->Unit(benchmark::kMicrosecond);

}  // namespace

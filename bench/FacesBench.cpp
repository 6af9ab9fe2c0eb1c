// Face detection with landmarks and alignment on a portrait scaled to 1000
// px and to the 512 px the indexer decodes photos at, and the face encoder's
// per-call cost on the tiny generated model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "BenchSupport.h"
#include "analysis/Faces.h"
#include "platform/FaceFinder.h"
#include "platform/ImageDecoder.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMinSide = 0.06;  // what the indexer asks for

// The portrait, the tiny models and the first (model-loading) detection,
// made once; the models are removed at exit.
struct Scratch {
  quorvin::bench::TempDir temp;
  const fs::path& dir = temp.path();
  quorvin::Image portrait;
  Scratch() {
    fs::path photo = QUORVIN_FACE_PHOTO;
    auto image = quorvin::decodeImage(photo, 0);
    if (!image) throw std::runtime_error("no portrait at " + photo.string() + ": run scripts/install.sh");
    portrait = *image;
    quorvin::bench::makeModels(dir / "models");
    auto start = std::chrono::steady_clock::now();
    quorvin::findFaces(portrait, 80);
    std::fprintf(stderr, "first detection, landmark model load included: %.0f ms\n",
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
};

const Scratch& scratch() {
  static Scratch s;
  return s;
}

quorvin::Image photo(int side) { return quorvin::resized(scratch().portrait, side, side); }

void BM_DetectFaces(benchmark::State& state) {
  quorvin::Image image = photo(static_cast<int>(state.range(0)));
  size_t found = 0;
  for (auto _ : state) found = quorvin::FaceDetector::faces(image, kMinSide).size();
  if (found != 1) state.SkipWithError("expected one face");
}
BENCHMARK(BM_DetectFaces)->Arg(1000)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_EmbedFace(benchmark::State& state) {
  quorvin::FaceEncoder encoder(scratch().dir / "models/face_embed.onnx");
  auto faces = quorvin::FaceDetector::faces(photo(1000), kMinSide);
  if (faces.empty()) {
    state.SkipWithError("no face");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(encoder.embed(faces[0].aligned));
}
BENCHMARK(BM_EmbedFace)->Unit(benchmark::kMicrosecond);

// One photo as the indexer treats it: detect, then embed every face.
void BM_DetectAndEmbed(benchmark::State& state) {
  quorvin::FaceEncoder encoder(scratch().dir / "models/face_embed.onnx");
  quorvin::Image image = photo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& face : quorvin::FaceDetector::faces(image, kMinSide))
      benchmark::DoNotOptimize(encoder.embed(face.aligned));
  }
}
BENCHMARK(BM_DetectAndEmbed)->Arg(1000)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

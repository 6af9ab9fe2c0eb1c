// Words read from one photo at the sizes the indexer hands over: 448 (video
// frames), 512 (photos), 1600 and 4000 (remote images; scaled to 1600 first).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "BenchSupport.h"
#include "analysis/TextRecognition.h"
#include "platform/ImageDecoder.h"
#include "platform/ProcessRunner.h"

namespace {

namespace fs = std::filesystem;

// A 4000 × 3000 photo-like picture: a noisy background with a sign of three lines.
const quorvin::Image& photo() {
  static const quorvin::Image image = [] {
    quorvin::bench::TempDir dir;
    fs::path file = dir / "photo.jpg";
    auto result = quorvin::runProcess({"/usr/bin/convert",
                                       "-seed",
                                       "7",
                                       "-size",
                                       "4000x3000",
                                       "plasma:grey60-grey90",
                                       "-fill",
                                       "white",
                                       "-stroke",
                                       "black",
                                       "-strokewidth",
                                       "8",
                                       "-draw",
                                       "rectangle 600,700 3400,2100",
                                       "-stroke",
                                       "none",
                                       "-fill",
                                       "black",
                                       "-font",
                                       "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                                       "-pointsize",
                                       "260",
                                       "-annotate",
                                       "+800+1100",
                                       "WARUNG MAKAN",
                                       "-pointsize",
                                       "200",
                                       "-annotate",
                                       "+800+1500",
                                       "Buka 24 jam",
                                       "-annotate",
                                       "+800+1900",
                                       "Nasi goreng 15.000",
                                       file.string()},
                                      std::chrono::seconds(60));
    auto decoded = quorvin::decodeImage(file, 0);
    if (!result.succeeded() || !decoded) std::abort();
    return *decoded;
  }();
  return image;
}

void BM_TextOfPhoto(benchmark::State& state) {
  quorvin::Image image = quorvin::fitted(photo(), static_cast<int>(state.range(0)));
  const std::vector<std::string> languages = {"id-ID", "en-US"};
  std::string words = quorvin::TextRecognition::text(image, languages);  // starts this thread's engine
  for (auto _ : state) {
    words = quorvin::TextRecognition::text(image, languages);
    benchmark::DoNotOptimize(words);
  }
  state.SetLabel(words);
}
BENCHMARK(BM_TextOfPhoto)->Arg(448)->Arg(512)->Arg(1600)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Words read from one photo at the sizes the indexer hands over: 448 (video
// frames), 512 (photos), 1600 and 4000 (remote images; scaled to 1600 first);
// and the OCR stage beside its floor, the engine's own calls on the same
// picture in the same iteration (an engine set up as the stage's is).
#include <benchmark/benchmark.h>
#include <tesseract/baseapi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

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

// TextRecognition::text of the photo at range(0) px, then the floor: SetImage,
// Recognize and the text of the whole page from an engine of this thread with
// the stage's settings. "ratio" is the stage's time over the floor's.
void BM_OCRStage(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  quorvin::Image image = quorvin::fitted(photo(), static_cast<int>(state.range(0)));
  const std::vector<std::string> languages = {"id-ID", "en-US"};
  std::string words = quorvin::TextRecognition::text(image, languages);  // starts this thread's engine
  tesseract::TessBaseAPI api;
  std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
  std::vector<std::string> values = {"0", "0", "/dev/null"};
  if (api.Init(nullptr, "ind+eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
    state.SkipWithError("the text engine did not start");
    return;
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  double stage = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    words = quorvin::TextRecognition::text(image, languages);
    auto t1 = Clock::now();
    api.SetImage(image.rgb.data(), image.width, image.height, 3, image.width * 3);
    api.SetSourceResolution(70);
    api.Recognize(nullptr);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    api.Clear();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(text.get());
    stage += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = double(state.iterations());
  state.counters["stage_ms"] = stage * 1000 / n;
  state.counters["floor_ms"] = floor * 1000 / n;
  state.counters["ratio"] = stage / floor;
  state.SetLabel(words);
}
BENCHMARK(BM_OCRStage)->Arg(512)->Arg(1600)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

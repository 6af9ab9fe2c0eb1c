// The cost of reading a file through a reader process against the same
// libraries called in this process, in the same run: a 12 MP JPEG decoded
// to the indexer's side, and a phone video (1080p, 10 s, h264) opened, its
// duration read and its 8 sample frames decoded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "BenchSupport.h"
#include "analysis/MediaPreprocess.h"
#include "platform/ImageDecoder.h"
#include "platform/LocalVideoReader.h"
#include "platform/ReaderPool.h"
#include "platform/VideoReader.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both the number of times asked for and the number of frames a video run must get back, so
// changing it changes the work and the check together.
constexpr int kFrames = 8;
constexpr int kFrameSide = 448;

// The folder is declared before the two paths because their initialisers call temp.path(). Members
// are destroyed in reverse order, so it also goes last.
struct Scratch {
  bench::TempDir temp;
  fs::path photo = temp.path() / "photo-12mp.jpg";
  fs::path video = temp.path() / "phone-1080p.mp4";

  Scratch() {
    bench::mustRun({"/usr/bin/convert", "-size", "4000x3000", "plasma:fractal", "-quality", "90", photo.string()});
    // At 30 frames a second, a key frame at most every 60 frames means one at least every 2 s, so
    // sample times between key frames make the decoder work forward from an earlier one.
    bench::mustRun({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=1920x1080:r=30:d=10", "-f", "lavfi", "-i", "sine=f=440:d=10", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-c:a", "aac", "-shortest",
                    video.string()});
  }
};

Scratch& scratch() {
  // Built on the first call and shared afterwards, so the files are generated once. The benchmarks
  // call this before they start their clocks, which keeps the generation out of the figures.
  static Scratch s;
  return s;
}

// Milliseconds per iteration of each floor, for the ratio of its reader run.
std::map<std::string, double>& floors() {
  // Filled by the in-process benchmarks, which are registered ahead of their reader counterparts
  // and so run first by default.
  static std::map<std::string, double> m;
  return m;
}

// Call it after the loop, when the iteration count is final: 3000 ms over 60 iterations gives 50.
double msPerIteration(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void reportRatio(benchmark::State& state, const std::string& floor, double ms) {
  state.counters["ms"] = ms;
  // If a filter left the floor's benchmark out, there is no entry and the ratio is omitted. With a
  // floor of 50 ms, a run of 60 ms reports 1.2.
  if (auto f = floors().find(floor); f != floors().end()) state.counters["ratio_to_in_process"] = ms / f->second;
}

// The bytes as the reader sees them: the file mapped.
std::optional<Image> decodeMapped(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const size_t size = static_cast<size_t>(st.st_size);
  // The mapping outlives the descriptor closed next, but must stay until the decoder has read the
  // bytes.
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  std::optional<Image> image =
      decodeImageInProcess(std::span(static_cast<const uint8_t*>(at), size), "jpg", 2 * clipSide);
  ::munmap(at, size);
  return image;
}

void BM_PhotoInProcess(benchmark::State& state) {
  const fs::path& photo = scratch().photo;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!decodeMapped(photo)) state.SkipWithError("undecodable");
  }
  // Assigned, not added: the library may call the function several times with growing iteration
  // counts, and the last call's figure stays.
  floors()["photo"] = msPerIteration(start, state);
  state.counters["ms"] = floors()["photo"];
}
BENCHMARK(BM_PhotoInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PhotoThroughReader(benchmark::State& state) {
  const fs::path& photo = scratch().photo;
  if (!decodeImage(photo, 2 * clipSide)) state.SkipWithError("undecodable");  // the reader is started
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!decodeImage(photo, 2 * clipSide)) state.SkipWithError("undecodable");
  }
  reportRatio(state, "photo", msPerIteration(start, state));
}
// Real time is needed because the decoding happens in another process, whose CPU time is not
// counted for this one.
BENCHMARK(BM_PhotoThroughReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Evenly spread over the video, as the sampler takes them.
std::vector<double> sampleTimes(double duration) {
  std::vector<double> times;
  // The middle of each of 8 equal parts: for 10 s, 0.625, 1.875 and so on to 9.375. A duration of
  // 0 gives eight zeros.
  for (int i = 0; i < kFrames; ++i) times.push_back((i + 0.5) * duration / kFrames);
  return times;
}

void BM_VideoInProcess(benchmark::State& state) {
  const fs::path& video = scratch().video;
  const auto start = Clock::now();
  for (auto _ : state) {
    // Opened inside the loop, so each iteration pays for opening as well as decoding, like the run
    // through the reader.
    auto reader = LocalVideoReader::open(::open(video.c_str(), O_RDONLY | O_CLOEXEC), LocalVideoReader::Limits{});
    if (!reader) {
      state.SkipWithError("unreadable");
      // Leaves before the empty reader is used below.
      break;
    }
    const auto frames = reader->frames(sampleTimes(reader->duration().value_or(0)), kFrameSide, 0.5);
    // The last frame is checked because it lies deepest in the video.
    if (frames.size() != kFrames || !frames.back()) state.SkipWithError("no frames");
  }
  floors()["video"] = msPerIteration(start, state);
  state.counters["ms"] = floors()["video"];
}
BENCHMARK(BM_VideoInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_VideoThroughReader(benchmark::State& state) {
  const fs::path& video = scratch().video;
  VideoReader::open(video);  // the reader is started
  const auto start = Clock::now();
  for (auto _ : state) {
    auto reader = VideoReader::open(video);
    if (!reader) {
      state.SkipWithError("unreadable");
      break;
    }
    const auto frames = reader->frames(sampleTimes(reader->duration().value_or(0)), kFrameSide, 0.5);
    if (frames.size() != kFrames || !frames.back()) state.SkipWithError("no frames");
  }
  reportRatio(state, "video", msPerIteration(start, state));
}
BENCHMARK(BM_VideoThroughReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The round trip alone: a picture of one pixel's file through the reader,
// against decoding it here.
void BM_TinyPictureRoundTrip(benchmark::State& state) {
  const fs::path tiny = scratch().temp.path() / "tiny.png";
  // The function can be called more than once, and the shared folder keeps the picture between
  // calls.
  if (!fs::exists(tiny)) bench::mustRun({"/usr/bin/convert", "-size", "1x1", "xc:red", tiny.string()});
  const auto startHere = Clock::now();
  // A fixed 200 rounds give the floor within the same call, so no entry in floors() is needed. The
  // file is read anew each round, since the other side is also given only a path.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(tiny, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(decodeImageInProcess(bytes, "png", 64));
  }
  const double hereMs = std::chrono::duration<double, std::milli>(Clock::now() - startHere).count() / 200;
  // Untimed, so that starting the reader does not count towards the round trip.
  decodeImage(tiny, 64);
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(decodeImage(tiny, 64));
  const double ms = msPerIteration(start, state);
  state.counters["ms"] = ms;
  state.counters["in_process_ms"] = hereMs;
  // What the reader adds per picture: 0.30 ms through it and 0.05 ms here give 0.25. The counters
  // are in milliseconds although the benchmark's own time is shown in microseconds.
  state.counters["added_ms"] = ms - hereMs;
}
BENCHMARK(BM_TinyPictureRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace quorvin

/*
 * Reads durations and still frames out of video files. sampleWithDuration opens a file once, takes
 * its duration, has sampleTimes spread the requested times over it and collects the frames the
 * reader delivers; sample is the same without the duration. An unknown duration is turned into 0
 * on the way, which sampleTimes answers with a single time at the start.
 */
#include "analysis/VideoSampler.h"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "analysis/MediaPreprocess.h"
#include "platform/PlainText.h"
#include "platform/VideoReader.h"

namespace quorvin {

namespace {

using namespace std::chrono_literals;

// A frame within this many seconds either side of the asked time will do.
constexpr double kTolerance = 1.5;
constexpr VideoReader::Limits kFrameLimits{15s, 120s};
constexpr VideoReader::Limits kDurationLimits{15s, 30s};

int pixelBound(double maxSide) {
  // Written as a negation so that NaN also means no bound; the cap below keeps the conversion to
  // int in range.
  if (!(maxSide > 0)) return 0;  // no bound
  return static_cast<int>(std::min(maxSide, 1e6));
}

// An unknown (indefinite) duration is reported as 0 like a failed one, so
// no caller ever stores or sends a NaN.
double knownSeconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return 0;
  return *seconds;
}

// Rounds to the nearest 1/600 s: 1.2345 s is 740.7 ticks, becomes 741 and gives 1.235 s.
double atTimescale600(double seconds) { return std::round(seconds * 600.0) / 600.0; }

}  // namespace

// Unset or unparsable text gives the fallback; no range is checked here.
int64_t VideoSampler::integerSetting(const char* value, int64_t fallback) {
  if (value == nullptr) return fallback;
  return parseInteger(value).value_or(fallback);
}

int64_t VideoSampler::framesPerVideo() {
  static const int64_t value = integerSetting(std::getenv("QUORVIN_VIDEO_FRAMES"), 8);
  return value;
}

double VideoSampler::sampleSide() {
  static const double value = static_cast<double>(integerSetting(std::getenv("QUORVIN_FRAME_SIDE"), 448));
  return value;
}

double VideoSampler::duration(const std::filesystem::path& file) {
  auto reader = VideoReader::open(file, kDurationLimits);
  if (!reader) return 0;
  return knownSeconds(reader->duration());
}

std::vector<double> VideoSampler::sampleTimes(double duration, int64_t count) {
  if (count <= 0) return {};
  if (!(duration > 0) || !std::isfinite(duration)) return {0.0};
  std::vector<double> times;
  times.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // The added half puts each time in the middle of its slice: 10 s and a count of 4 give 1.25,
    // 3.75, 6.25 and 8.75 s.
    times.push_back(atTimescale600((static_cast<double>(i) + 0.5) * duration / static_cast<double>(count)));
  }
  return times;
}

std::vector<VideoSampler::Frame> VideoSampler::sample(const std::filesystem::path& file, int64_t count,
                                                      double maxSide) {
  return sampleWithDuration(file, count, maxSide).frames;
}

VideoSampler::Samples VideoSampler::sampleWithDuration(const std::filesystem::path& file, int64_t count,
                                                       double maxSide) {
  if (count <= 0) throw PreprocessError::unreadable(file);
  auto reader = VideoReader::open(file, kFrameLimits);
  if (!reader) throw PreprocessError::unreadable(file);
  Samples out;
  out.duration = knownSeconds(reader->duration());
  for (auto& frame : reader->frames(sampleTimes(out.duration, count), pixelBound(maxSide), kTolerance)) {
    // Times for which the reader had no frame are skipped, so fewer than count may come back.
    if (frame) out.frames.push_back(Frame{frame->ts, std::move(frame->image)});
  }
  if (out.frames.empty()) throw PreprocessError::unreadable(file);
  return out;
}

Image VideoSampler::frame(const std::filesystem::path& file, double time, double maxSide) {
  auto reader = VideoReader::open(file, kFrameLimits);
  if (!reader) throw PreprocessError::unreadable(file);
  auto frames = reader->frames({atTimescale600(time)}, pixelBound(maxSide), kTolerance);
  // front() needs a non-empty list, so that is tested first.
  if (frames.empty() || !frames.front()) throw PreprocessError::unreadable(file);
  return std::move(frames.front()->image);
}

}  // namespace quorvin

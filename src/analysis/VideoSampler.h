#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

// Durations and still frames of video files. Stateless apart from the two
// settings, read from the environment once; safe on many threads at once.
// Every read of a file runs under the platform reader's deadlines.
class VideoSampler {
 public:
  struct Frame {
    double ts = 0;  // seconds from the start, of the frame delivered
    Image image;
  };

  // Frames sampled per video: QUORVIN_VIDEO_FRAMES, else 8.
  static int64_t framesPerVideo();
  // Longest side of sampled frames: QUORVIN_FRAME_SIDE, else 448.
  static double sampleSide();

  // Seconds; 0 when the file cannot be read or states no duration, so the
  // result is always a finite number.
  static double duration(const std::filesystem::path& file);

  // `count` frames at the middles of equal slices of the video (one frame at
  // 0 when the duration is unknown), upright and fitted into maxSide, in the
  // order asked. Throws PreprocessError::unreadable when no frame comes, and
  // when count is 0 or less.
  static std::vector<Frame> sample(const std::filesystem::path& file, int64_t count, double maxSide);
  // sample's frames and the duration as duration() gives it, from one open
  // of the file.
  struct Samples {
    std::vector<Frame> frames;
    double duration = 0;
  };
  static Samples sampleWithDuration(const std::filesystem::path& file, int64_t count, double maxSide);

  // The frame shown at the time. Throws PreprocessError::unreadable when
  // there is none.
  static Image frame(const std::filesystem::path& file, double time, double maxSide);

 private:
  // The times sample() asks for, at a resolution of 1/600 s.
  static std::vector<double> sampleTimes(double duration, int64_t count);
  static int64_t integerSetting(const char* value, int64_t fallback);
  friend struct VideoSamplerTestAccess;
};

}  // namespace quorvin

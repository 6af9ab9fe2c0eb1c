/*
 * Checks which moments of a video are sampled, how large the frames come out, which inputs are
 * refused and how the settings are parsed. The clips are made by running ffmpeg in a temporary
 * directory, with frame rate, key frames and container chosen so that the expected times can be
 * worked out by hand. Sampling divides the duration into equal slices and takes the frame at the
 * middle of each, so most expectations follow from duration and count. The last test changes
 * environment variables that the process reads only once, so it depends on nothing having asked
 * for those settings before it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "analysis/MediaPreprocess.h"
#include "analysis/VideoSampler.h"
#include "support/TestSupport.h"

namespace quorvin {

// Forwards to VideoSampler::integerSetting so that parsing can be tested without the environment.
// It stands outside the unnamed namespace because a type in there would be local to this file and
// could not be named by a declaration elsewhere.
struct VideoSamplerTestAccess {
  static int64_t integerSetting(const char* value, int64_t fallback) {
    return VideoSampler::integerSetting(value, fallback);
  }
};

namespace {

namespace fs = std::filesystem;

// Every frame a key frame, so each asked time is met exactly.
fs::path video(const test::TempDir& dir, const std::string& name, int seconds, const std::string& filter = "") {
  // The filter text is appended directly to the source description, so it has to bring its own
  // leading comma.
  auto file = dir / name;
  // Four frames a second put the frames on multiples of 0.25 s, the grid on which the expected
  // times of the 100 s clip lie.
  std::string source = "testsrc=s=64x32:r=4:d=" + std::to_string(seconds) + filter;
  test::runFFmpeg({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-g", "1", "-pix_fmt", "yuv420p", file.string()});
  return file;
}

// ffmpeg writes to a pipe here, where it cannot seek back to fill in the duration once the end is
// known. The shell is needed for the redirection into the file.
fs::path streamedVideo(const test::TempDir& dir) {
  auto file = dir / "streamed.mkv";
  test::mustRun({"/bin/sh", "-c",
                 "/usr/bin/ffmpeg -nostdin -v error -f lavfi -i testsrc=s=64x32:r=4:d=3 -c:v libx264 -f matroska "
                 "pipe:1 > " +
                     file.string()});
  return file;
}

// Passes only when the call throws a PreprocessError of kind unreadable that names this very file.
// An exception of another type is not caught here and fails the test by itself.
void expectUnreadable(const std::function<void()>& call, const fs::path& file) {
  try {
    call();
    ADD_FAILURE() << "no error for " << file;
  } catch (const PreprocessError& e) {
    EXPECT_EQ(e.kind(), PreprocessError::Kind::unreadable);
    EXPECT_EQ(e.file(), file);
  }
}

TEST(VideoSampler, SamplesTheMiddlesOfEqualSlices) {
  test::TempDir dir;
  auto file = video(dir, "long.mp4", 100);
  EXPECT_NEAR(VideoSampler::duration(file), 100.0, 0.01);
  auto frames = VideoSampler::sample(file, 8, 448);
  // 100 s in 8 slices gives 12.5 s each; the middles are (i + 0.5) * 12.5, so 6.25 first and 93.75
  // last.
  std::vector<double> expected = {6.25, 18.75, 31.25, 43.75, 56.25, 68.75, 81.25, 93.75};
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_NEAR(frames[i].ts, expected[i], 1e-6);
    // The allowed side of 448 is larger than the 64x32 picture, and the frame keeps its size:
    // fitting shrinks but does not enlarge.
    EXPECT_EQ(frames[i].image.width, 64);
    EXPECT_EQ(frames[i].image.height, 32);
  }
  // One frame at a time, fitted into the side.
  Image one = VideoSampler::frame(file, 50, 16);
  // The longer side, 64, is brought to 16, a quarter, so the height goes from 32 to 8.
  EXPECT_EQ(one.width, 16);
  EXPECT_EQ(one.height, 8);
}

// A phone-like clip: 30 frames a second, one key frame at the start, so every
// sample is decoded forward from 0.
TEST(VideoSampler, ShortClipsAreSampledOverTheirWholeLength) {
  test::TempDir dir;
  for (int seconds : {3, 4}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    auto file = dir / ("clip" + std::to_string(seconds) + ".mp4");
    // A key frame interval of 300 exceeds the 120 frames of the longer clip, and the threshold of
    // 0 turns off extra key frames at scene cuts.
    test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x32:r=30:d=" + std::to_string(seconds), "-c:v", "libx264",
                     "-g", "300", "-sc_threshold", "0", "-pix_fmt", "yuv420p", file.string()});
    auto frames = VideoSampler::sample(file, 8, 448);
    ASSERT_EQ(frames.size(), 8u);
    for (size_t i = 0; i < frames.size(); ++i) {
      // For the 3 s clip the first time is 0.5 * 3 / 8 = 0.1875 s. Its nearest frame is number 6
      // at 0.2 s, 0.0125 s away and within the half frame spacing of 1/60 s allowed below.
      const double asked = (static_cast<double>(i) + 0.5) * seconds / 8;
      EXPECT_NEAR(frames[i].ts, asked, 1.0 / 60 + 1e-6) << "the decoded frame nearest " << asked << " s";
      // The test picture changes with time, so equal pixels in neighbouring samples would mean
      // that decoding did not move forward.
      if (i > 0) EXPECT_NE(frames[i].image.rgb, frames[i - 1].image.rgb) << "frame " << i;
    }
  }
}

TEST(VideoSampler, UnknownDurationIsZeroAndAsksForTimeZeroOnly) {
  test::TempDir dir;
  auto file = streamedVideo(dir);
  double d = VideoSampler::duration(file);
  EXPECT_EQ(d, 0.0);  // never NaN
  auto frames = VideoSampler::sample(file, 8, 448);
  // Eight frames were asked for, but without a duration there are no slices to divide, so a single
  // frame comes back.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NEAR(frames[0].ts, 0, 1e-6);
}

TEST(VideoSampler, ACountOfZeroOrLessAndUnreadableFilesFailAsUnreadable) {
  test::TempDir dir;
  auto good = video(dir, "good.mp4", 2);
  auto streamed = streamedVideo(dir);
  // The streamed file is included because its unknown duration takes the route to a single frame,
  // and a count below one must be refused there as well.
  for (int64_t count : {0, -1, -100}) {
    SCOPED_TRACE(count);
    expectUnreadable([&] { VideoSampler::sample(good, count, 448); }, good);
    expectUnreadable([&] { VideoSampler::sample(streamed, count, 448); }, streamed);
  }
  test::writeFile(dir / "text.mp4", "hello");
  auto audioOnly = dir / "audio.mp4";
  test::runFFmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", audioOnly.string()});
  // Three ways to have no picture: bytes that are no video, a path without a file, and a proper
  // file that holds only sound.
  for (const fs::path& file : {dir / "text.mp4", dir / "missing.mp4", audioOnly}) {
    SCOPED_TRACE(file.string());
    expectUnreadable([&] { VideoSampler::sample(file, 8, 448); }, file);
    expectUnreadable([&] { VideoSampler::frame(file, 0, 448); }, file);
  }
  // Unlike sample and frame, duration does not throw for such files but answers 0, the same value
  // as for an unknown duration.
  EXPECT_EQ(VideoSampler::duration(dir / "text.mp4"), 0.0);
  EXPECT_EQ(VideoSampler::duration(dir / "missing.mp4"), 0.0);
}

TEST(VideoSampler, PortraitVideosGiveUprightFittedFrames) {
  test::TempDir dir;
  auto landscape = video(dir, "landscape.mp4", 2);
  auto portrait = dir / "portrait.mp4";
  // The stream is copied, so the stored pictures stay 64x32 and only the rotation is noted beside
  // them.
  test::runFFmpeg({"-i", landscape.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", portrait.string()});
  // Turned upright the picture is 32x64; fitting 64 into 40 scales by 0.625, which makes the width
  // 20.
  for (const auto& frame : VideoSampler::sample(portrait, 2, 40)) {
    EXPECT_EQ(frame.image.width, 20);
    EXPECT_EQ(frame.image.height, 40);
  }
}

TEST(VideoSampler, ASampleCutShortStillGivesTheFramesItHolds) {
  test::TempDir dir;
  auto whole = dir / "whole.mp4";
  // The index at the front, then the frames: cut, the index promises more.
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=64x32:r=4:d=20", "-c:v", "libx264", "-g", "4", "-movflags",
                   "+faststart", whole.string()});
  std::string bytes = test::readFile(whole);
  // The first half keeps the index, so the file still opens and announces its full 20 s.
  test::writeFile(dir / "cut.mp4", bytes.substr(0, bytes.size() / 2));
  auto frames = VideoSampler::sample(dir / "cut.mp4", 8, 448);
  ASSERT_FALSE(frames.empty());
  // The promised 20 s make slices of 2.5 s, so the first time asked for is 1.25 s. The wide
  // tolerance and the open number of frames leave room for where the cut falls.
  EXPECT_NEAR(frames[0].ts, 1.25, 1.5);
}

TEST(VideoSampler, SettingsAcceptOnlyPlainIntegers) {
  struct Case {
    const char* value;
    int64_t expected;
  };
  // INT64_MAX is still accepted, and one more overflows and gives the fallback of 8. Zero and
  // negative numbers pass through unchanged, since parsing does not judge the range.
  for (const Case& c : std::vector<Case>{{"12", 12},
                                         {"+12", 12},
                                         {"-3", -3},
                                         {"0", 0},
                                         {"9223372036854775807", INT64_MAX},
                                         {"9223372036854775808", 8},
                                         {"word", 8},
                                         {" 12", 8},
                                         {"12 ", 8},
                                         {"1.5", 8},
                                         {"+", 8},
                                         {"", 8},
                                         {nullptr, 8}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(VideoSamplerTestAccess::integerSetting(c.value, 8), c.expected);
  }
}

TEST(VideoSampler, SettingsAreReadOnce) {
  ::setenv("QUORVIN_VIDEO_FRAMES", "12", 1);
  ::setenv("QUORVIN_FRAME_SIDE", "300", 1);
  // The first call fixes the value for the rest of the process. The variables must therefore be
  // set before it, and 12 and 300 stay in force for later tests even after the variables are
  // removed.
  EXPECT_EQ(VideoSampler::framesPerVideo(), 12);
  EXPECT_EQ(VideoSampler::sampleSide(), 300.0);
  ::setenv("QUORVIN_VIDEO_FRAMES", "5", 1);
  ::unsetenv("QUORVIN_FRAME_SIDE");
  EXPECT_EQ(VideoSampler::framesPerVideo(), 12);
  EXPECT_EQ(VideoSampler::sampleSide(), 300.0);
  ::unsetenv("QUORVIN_VIDEO_FRAMES");
}

}  // namespace
}  // namespace quorvin

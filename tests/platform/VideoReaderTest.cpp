#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "platform/VideoReader.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int grey(const Image& image) { return image.pixel(image.width / 2, image.height / 2)[0]; }
// The grey level of the ramp below at a time (video levels 16 to 235 widen to 0 to 255).
double rampGrey(double seconds) { return seconds * 10 * 255 / 219; }

// A 20 s video at 4 frames a second whose grey level grows with the time,
// with a key frame every `keyEvery` frames, in the container ffmpeg's `-f`
// names (MP4 by default; MPEG-TS keeps no index of its key frames).
fs::path greyRamp(const test::TempDir& dir, const std::string& keyEvery = "40", const std::string& container = "mp4") {
  auto file = dir / ("ramp-" + keyEvery + "." + container);
  test::runFFmpeg({"-f", "lavfi", "-i", "nullsrc=s=32x32:r=4:d=20,geq=lum='16+T*10':cb=128:cr=128", "-c:v", "libx264",
                   "-g", keyEvery, "-pix_fmt", "yuv420p", "-f", container, file.string()});
  return file;
}

TEST(VideoReader, DecodesTheFrameShownAtEachTime) {
  test::TempDir dir;
  // Without tolerance every frame is decoded forward from its key frame;
  // past the end the last frame is shown. In MPEG-TS a seek lands on any
  // frame, and one key frame may start the whole stream.
  struct Container {
    std::string keyEvery, format;
  };
  for (const Container& c : std::vector<Container>{{"40", "mp4"}, {"40", "mpegts"}, {"1000", "mpegts"}}) {
    SCOPED_TRACE(c.format + ", a key frame every " + c.keyEvery + " frames");
    auto reader = VideoReader::open(greyRamp(dir, c.keyEvery, c.format));
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->duration());
    EXPECT_NEAR(*reader->duration(), 20.0, 0.01);
    std::vector<double> times = {0, 3.25, 9.75, 12.5, 19.75, 3.0, 25};
    std::vector<double> shown = {0, 3.25, 9.75, 12.5, 19.75, 3.0, 19.75};
    auto frames = reader->frames(times, 0, 0);
    ASSERT_EQ(frames.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(times[i]);
      ASSERT_TRUE(frames[i]);
      EXPECT_NEAR(frames[i]->ts, shown[i], 1e-6);
      EXPECT_NEAR(grey(frames[i]->image), rampGrey(shown[i]), 6);
      EXPECT_EQ(frames[i]->image.width, 32);
    }
  }

  auto reader = VideoReader::open(greyRamp(dir));
  ASSERT_TRUE(reader);

  // Within the tolerance the decoded frame nearest the time is taken, before
  // or after it, and it tells its own time; beyond the tolerance the frame
  // shown at the time.
  struct Near {
    double asked, tolerance, taken;
  };
  for (const Near& c : std::vector<Near>{{12.0, 1.5, 12.0},
                                         {12.1, 1.5, 12.0},
                                         {12.2, 1.5, 12.25},
                                         {12.125, 1.5, 12.0},
                                         {12.2, 0.01, 12.0},
                                         {0.2, 1.5, 0.25},
                                         {19.9, 1.5, 19.75}}) {
    SCOPED_TRACE(std::to_string(c.asked) + " within " + std::to_string(c.tolerance));
    auto near = reader->frames({c.asked}, 0, c.tolerance);
    ASSERT_TRUE(near[0]);
    EXPECT_NEAR(near[0]->ts, c.taken, 1e-6);
    EXPECT_NEAR(grey(near[0]->image), rampGrey(near[0]->ts), 6);
  }
}

// A 64×32 picture, white on top, black below, with the given stream options.
fs::path topWhite(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& remux) {
  auto plain = dir / ("plain-" + name);
  test::runFFmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x32:r=5:d=1,drawbox=x=0:y=0:w=64:h=16:color=white:t=fill",
                   "-c:v", "libx264", "-pix_fmt", "yuv420p", plain.string()});
  if (remux.empty()) return plain;
  auto file = dir / name;
  std::vector<std::string> args = {"-i", plain.string(), "-c", "copy"};
  args.insert(args.end(), remux.begin(), remux.end());
  args.push_back(file.string());
  test::runFFmpeg(args);
  return file;
}

TEST(VideoReader, FramesComeUprightAtTheirDisplayedShapeAndFitted) {
  test::TempDir dir;
  struct Case {
    std::string rotate;
    int maxSide, width, height;
    int whiteX, whiteY;  // a point that must be white (the rest of its half is black)
  };
  // The rotate tag is stored as a display matrix; 90 turns the picture a
  // quarter counter-clockwise, so its top ends up on the left.
  for (const Case& c : std::vector<Case>{
           {"", 0, 64, 32, 32, 4},
           {"", 16, 16, 8, 8, 1},
           {"90", 0, 32, 64, 4, 32},
           {"180", 0, 64, 32, 32, 28},
           {"270", 40, 20, 40, 17, 20},
       }) {
    SCOPED_TRACE("rotate " + c.rotate + " max " + std::to_string(c.maxSide));
    auto file = c.rotate.empty() ? topWhite(dir, "up.mp4", {})
                                 : topWhite(dir, "r" + c.rotate + ".mp4", {"-metadata:s:v:0", "rotate=" + c.rotate});
    auto reader = VideoReader::open(file);
    ASSERT_TRUE(reader);
    auto frames = reader->frames({0.1}, c.maxSide, 1.5);
    ASSERT_TRUE(frames[0]);
    const Image& image = frames[0]->image;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_GT(image.pixel(c.whiteX, c.whiteY)[0], 200);
    EXPECT_LT(image.pixel(image.width - 1 - c.whiteX, image.height - 1 - c.whiteY)[0], 50);
  }

  // Pixels twice as wide as tall: a 32×32 picture is shown 64×32.
  auto wide = dir / "wide.mkv";
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=1,setsar=2", "-c:v", "libx264", wide.string()});
  auto reader = VideoReader::open(wide);
  ASSERT_TRUE(reader);
  auto frames = reader->frames({0, 0.4}, 48, 1.5);
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.width, 48);
    EXPECT_EQ(frame->image.height, 24);
  }
}

TEST(VideoReader, OpensOnlyRegularMediaFilesAndKnowsWhenNoDurationIsStated) {
  test::TempDir dir;
  auto streamed = dir / "streamed.mkv";
  // Written to a pipe, the file states no duration.
  test::mustRun({"/bin/sh", "-c",
                 "/usr/bin/ffmpeg -nostdin -v error -f lavfi -i testsrc=s=32x32:r=5:d=2 -c:v libx264 -f matroska "
                 "pipe:1 > " +
                     streamed.string()});
  auto reader = VideoReader::open(streamed);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->duration());
  auto frames = reader->frames({0}, 0, 1.5);
  ASSERT_TRUE(frames[0]);
  EXPECT_NEAR(frames[0]->ts, 0, 1e-6);

  test::writeFile(dir / "notes.mp4", "not a video at all");
  fs::create_directories(dir / "folder.mp4");
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  for (const char* name : {"notes.mp4", "folder.mp4", "pipe.mp4", "missing.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(VideoReader::open(dir / name));  // the pipe must not block
  }

  // A spent deadline ends the open at once.
  auto ramp = greyRamp(dir);
  EXPECT_FALSE(VideoReader::open(ramp, VideoReader::Limits{0ms, 0ms}));
  EXPECT_TRUE(VideoReader::open(ramp, VideoReader::Limits{10s, 10s}));
}

TEST(VideoReader, AnOperationEndsWhenItsTimeIsUp) {
  test::TempDir dir;
  auto reader = VideoReader::open(greyRamp(dir), VideoReader::Limits{10s, 1s});
  ASSERT_TRUE(reader);
  // Far more work than one second allows: each time decodes up to 40 frames.
  std::vector<double> times;
  for (int i = 0; i < 50000; ++i) times.push_back((i % 80) * 0.25);
  auto frames = reader->frames(times, 0, 0);
  ASSERT_EQ(frames.size(), times.size());
  EXPECT_TRUE(frames.front());
  EXPECT_FALSE(frames.back());
  // The next operation has a time of its own.
  EXPECT_TRUE(reader->frames({5}, 0, 0)[0]);
}

TEST(VideoReader, ListsContainerTagsBeforeStreamTags) {
  test::TempDir dir;
  auto file = dir / "tagged.mp4";
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=1", "-c:v", "libx264", "-movflags", "use_metadata_tags",
                   "-metadata", "make=Apple", "-metadata", "model=iPhone 12", "-metadata",
                   "location=+48.8584+002.2945/", "-metadata:s:v:0", "handler_name=Camera", file.string()});
  auto reader = VideoReader::open(file);
  ASSERT_TRUE(reader);
  auto tags = reader->tags();
  auto at = [&](const std::string& key) {
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i].first == key) return static_cast<long>(i);
    }
    return -1L;
  };
  ASSERT_GE(at("make"), 0);
  ASSERT_GE(at("handler_name"), 0);
  EXPECT_EQ(tags[at("make")].second, "Apple");
  EXPECT_EQ(tags[at("model")].second, "iPhone 12");
  EXPECT_EQ(tags[at("location")].second, "+48.8584+002.2945/");
  EXPECT_EQ(tags[at("handler_name")].second, "Camera");
  EXPECT_LT(at("location"), at("handler_name"));
}

// Counts sign changes of the samples: twice the tone's frequency per second.
int crossings(const std::vector<int16_t>& samples) {
  int n = 0;
  for (size_t i = 1; i < samples.size(); ++i) n += (samples[i - 1] < 0) != (samples[i] < 0);
  return n;
}

TEST(VideoReader, ResamplesTheFirstAudioTrackTo16kHzMono) {
  test::TempDir dir;
  // A 2 s stereo track at 44.1 kHz with a 440 Hz tone on both channels,
  // then a second track that must not be read.
  auto file = dir / "tone.mkv";
  test::runFFmpeg({"-f",
                   "lavfi",
                   "-i",
                   "testsrc=s=32x32:r=5:d=2",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=frequency=440:duration=2:sample_rate=44100",
                   "-f",
                   "lavfi",
                   "-i",
                   "sine=frequency=1000:duration=2:sample_rate=48000",
                   "-filter_complex",
                   "[1:a][1:a]amerge=inputs=2[st]",
                   "-map",
                   "0:v",
                   "-map",
                   "[st]",
                   "-map",
                   "2:a",
                   "-c:v",
                   "libx264",
                   "-c:a",
                   "pcm_s16le",
                   file.string()});
  auto read = [&](int64_t maxSamples, std::vector<int16_t>& samples) {
    auto reader = VideoReader::open(file);
    EXPECT_TRUE(reader);
    std::string bytes;
    auto n = reader->readAudio16kMono(
        maxSamples, [&](const uint8_t* data, size_t size) { bytes.append(reinterpret_cast<const char*>(data), size); });
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    EXPECT_EQ(n.value_or(-1), static_cast<int64_t>(bytes.size()));
    return n;
  };
  std::vector<int16_t> samples;
  auto whole = read(1 << 30, samples);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(static_cast<double>(*whole), 2 * 32000, 320);
  EXPECT_NEAR(crossings(samples), 2 * 880, 20);  // 440 Hz, not 1000 Hz

  std::vector<int16_t> first;
  EXPECT_EQ(read(8000, first), 16000);  // half a second exactly
  EXPECT_NEAR(crossings(first), 440, 10);

  auto silent = dir / "silent.mp4";
  test::runFFmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=1", "-c:v", "libx264", silent.string()});
  auto reader = VideoReader::open(silent);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->readAudio16kMono(1000, [](const uint8_t*, size_t) { FAIL() << "no audio expected"; }));
}

}  // namespace
}  // namespace quorvin

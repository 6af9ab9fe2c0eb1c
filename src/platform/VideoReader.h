#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Image.h"

namespace quorvin {

// A read of a media file that could not be completed (no decoder, a broken
// stream, or a deadline that passed).
class MediaReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One open video or audio file, opened here and read by FFmpeg in a reader
// process (ReaderPool.h) that it holds while it lives. Not shared between
// threads: each call makes its own reader. Every open and every packet read
// runs under a deadline, so a stalled or endless source ends the operation
// instead of holding the thread. Every operation throws UnreadableFileError
// when reading the file killed the reader or ran past the reader's deadline
// (the operation's own limit and a grace), and so does every later one.
class VideoReader {
 public:
  struct Limits {
    std::chrono::milliseconds step{15000};    // one open, probe or packet read
    std::chrono::milliseconds total{600000};  // one whole operation (open, frames, audio)
  };
  struct Frame {
    double ts = 0;  // seconds from the start of the video
    Image image;    // upright, displayed aspect ratio
  };

  // Absent when the path is not a regular file or is not a media file.
  static std::optional<VideoReader> open(const std::filesystem::path& file, Limits limits);
  static std::optional<VideoReader> open(const std::filesystem::path& file) { return open(file, Limits{}); }

  VideoReader(VideoReader&&) noexcept;
  VideoReader& operator=(VideoReader&&) noexcept;
  ~VideoReader();

  // Seconds, as the file states or FFmpeg estimates it; absent when unknown.
  std::optional<double> duration();

  // Container tags first, then each stream's tags, in stream order.
  std::vector<std::pair<std::string, std::string>> tags() const;

  // The frame shown at each time (seconds from the start), decoded upright
  // and scaled down so its longer side is at most maxSide (maxSide <= 0:
  // full size). The first frame after the time is taken instead when it lies
  // within `tolerance` seconds after it and is nearer than the one shown, or
  // the one shown lies more than `tolerance` before. Absent entries for times
  // that gave no frame.
  std::vector<std::optional<Frame>> frames(const std::vector<double>& times, int maxSide, double tolerance);

  // Decodes the first audio stream to 16 kHz mono signed 16-bit
  // little-endian samples, handing them to `sink` in order, at most
  // maxSamples of them. Returns the number of bytes handed over, or absent
  // when the file has no audio stream. Throws MediaReadError when the audio
  // cannot be decoded or a deadline passes; what `sink` throws passes through.
  std::optional<int64_t> readAudio16kMono(int64_t maxSamples, const std::function<void(const uint8_t*, size_t)>& sink);

 private:
  struct Impl;
  explicit VideoReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin
